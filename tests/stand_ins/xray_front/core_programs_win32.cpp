// The front's programs on Windows: the core runs as a child in the front's console, with the
// front's standard handles, inside a job that ends it when the front ends (the session ends
// the front, which it knows as the core, by terminating it).
#include <windows.h>
// After windows.h, which they rely on.
#include <fcntl.h>
#include <io.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core_programs.h"
#include "corvane/platform/command_line.h"
#include "win32/handles.h"
#include "win32/paths.h"
#include "win32/wide_text.h"
#include "xray_front.h"

namespace corvane::xray_front {
namespace {

using platform::QuoteWindowsArgument;
using platform::win32::UniqueHandle;
using platform::win32::Utf8ToWide;
using platform::win32::WideToUtf8;

std::string ErrorText(DWORD error) { return "error " + std::to_string(error); }

std::wstring CommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = QuoteWindowsArgument(program);
  for (const std::string& argument : arguments) line += " " + QuoteWindowsArgument(argument);
  return Utf8ToWide(line).value_or(std::wstring());
}

// An inheritable duplicate of one of the front's standard handles (none when it has none).
UniqueHandle InheritableCopy(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle();
  }
  return UniqueHandle(copy);
}

// A job whose last handle, when closed (also by the front's own end), ends every process in it.
UniqueHandle KillOnCloseJob() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return UniqueHandle();
  }
  return job;
}

// A started child, held in its job.
struct Child {
  UniqueHandle job;
  UniqueHandle process;
};

// Starts `program` suspended, puts it into a kill-on-close job and lets it run. Its standard
// handles are the given ones (which must be inheritable); nothing else of the front's is
// meant for it.
std::optional<Child> Start(const std::string& program, const std::vector<std::string>& arguments,
                           HANDLE input, HANDLE output, HANDLE error) {
  const std::optional<std::wstring> application = Utf8ToWide(program);
  std::wstring line = CommandLine(program, arguments);
  if (!application || line.empty()) {
    WriteError("xray: cannot pass the command line for " + program + "\n");
    return std::nullopt;
  }
  Child child{KillOnCloseJob(), UniqueHandle()};
  if (!child.job) {
    WriteError("xray: cannot create a job: " + ErrorText(GetLastError()) + "\n");
    return std::nullopt;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(application->c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                      &started)) {
    WriteError("xray: cannot run " + program + ": " + ErrorText(GetLastError()) + "\n");
    return std::nullopt;
  }
  child.process = UniqueHandle(started.hProcess);
  const UniqueHandle thread(started.hThread);
  if (!AssignProcessToJobObject(child.job.get(), child.process.get())) {
    const DWORD failure = GetLastError();
    TerminateProcess(child.process.get(), kExitNotStarted);
    WriteError("xray: cannot tie " + program + " to the front: " + ErrorText(failure) + "\n");
    return std::nullopt;
  }
  ResumeThread(thread.get());
  return child;
}

int ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return 1;
  return static_cast<int>(code);
}

// An inheritable handle to a new file holding `text`, at its start; the file goes once the
// last handle to it is closed, also when the programs holding it are ended.
UniqueHandle TemporaryFileWith(const std::string& text) {
  std::array<wchar_t, MAX_PATH + 1> folder{};
  std::array<wchar_t, MAX_PATH + 1> name{};
  if (GetTempPathW(static_cast<DWORD>(folder.size()), folder.data()) == 0 ||
      GetTempFileNameW(folder.data(), L"xcf", 0, name.data()) == 0) {
    return UniqueHandle();
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle file(CreateFileW(name.data(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, &inheritable, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!file) {
    DeleteFileW(name.data());
    return file;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data() + done, piece, &written, nullptr) || written == 0) {
      return UniqueHandle();
    }
    done += written;
  }
  if (SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
    return UniqueHandle();
  }
  return file;
}

void WriteTo(DWORD which, std::string_view text) {
  const HANDLE stream = GetStdHandle(which);
  while (!text.empty() && stream != nullptr && stream != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    if (!WriteFile(stream, text.data(), piece, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

std::string OwnFolder() { return platform::win32::Win32Paths().ExecutableDirectory(); }

std::optional<std::string> FindCoreProgram(std::string_view name) {
  const std::string candidate = OwnFolder() + "\\" + std::string(name) + ".exe";
  const std::optional<std::wstring> wide = Utf8ToWide(candidate);
  if (!wide) return std::nullopt;
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return candidate;
}

std::optional<std::string> Variable(const std::string& name) {
  const std::optional<std::wstring> wide = Utf8ToWide(name);
  if (!wide) return std::nullopt;
  const DWORD size = GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide->c_str(), value.data(), size);
  if (length >= size) return std::nullopt;
  value.resize(length);
  return WideToUtf8(value);
}

void SetVariable(const std::string& name, const std::string& value) {
  const std::optional<std::wstring> wide_name = Utf8ToWide(name);
  const std::optional<std::wstring> wide_value = Utf8ToWide(value);
  if (wide_name && wide_value) SetEnvironmentVariableW(wide_name->c_str(), wide_value->c_str());
}

int RunAsCore(const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::string>& standard_input) {
  UniqueHandle input;
  if (standard_input) {
    input = TemporaryFileWith(*standard_input);
    if (!input) {
      WriteError("xray: cannot hand the configuration to the core: " + ErrorText(GetLastError()) +
                 "\n");
      return kExitNotStarted;
    }
  } else {
    input = InheritableCopy(STD_INPUT_HANDLE);
  }
  const UniqueHandle output = InheritableCopy(STD_OUTPUT_HANDLE);
  const UniqueHandle error = InheritableCopy(STD_ERROR_HANDLE);
  const std::optional<Child> child =
      Start(program, arguments, input.get(), output.get(), error.get());
  if (!child) return kExitNotStarted;
  // The core runs until it is ended; the front is ended the same way, and its job with it.
  WaitForSingleObject(child->process.get(), INFINITE);
  return ExitCodeOf(child->process.get());
}

CapturedRun RunCapturingOutput(const std::string& program,
                               const std::vector<std::string>& arguments,
                               std::chrono::milliseconds bound) {
  CapturedRun run;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return run;
  const UniqueHandle reader(read_end);
  UniqueHandle writer(write_end);
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  const UniqueHandle error = InheritableCopy(STD_ERROR_HANDLE);
  std::optional<Child> child = Start(program, arguments, nullptr, writer.get(), error.get());
  writer.Reset();  // the child's copy is the pipe's only writer now: its end ends the output
  if (!child) return run;

  // Read on a thread of its own, so that the wait below keeps its bound.
  std::string output;
  std::thread collector([&reader, &output] {
    std::array<char, 4096> buffer{};
    DWORD got = 0;
    while (
        ReadFile(reader.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
        got > 0) {
      output.append(buffer.data(), got);
    }
  });
  const DWORD waited = WaitForSingleObject(child->process.get(), static_cast<DWORD>(bound.count()));
  if (waited != WAIT_OBJECT_0) {
    // Ending the job ends the child and with it the pipe's last writer.
    TerminateJobObject(child->job.get(), 1);
    WaitForSingleObject(child->process.get(), static_cast<DWORD>(bound.count()));
    WriteError("xray: " + program + " gave no answer in time\n");
  }
  collector.join();
  run.output = std::move(output);
  run.exit_code = waited == WAIT_OBJECT_0 ? ExitCodeOf(child->process.get()) : 1;
  return run;
}

void WriteOut(std::string_view text) { WriteTo(STD_OUTPUT_HANDLE, text); }
void WriteError(std::string_view text) { WriteTo(STD_ERROR_HANDLE, text); }

}  // namespace corvane::xray_front

// Wide arguments, so that paths outside the ANSI code page arrive intact.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.push_back(corvane::platform::win32::WideToUtf8(argv[i]));
  }
  return corvane::xray_front::RunFront(arguments);
}
