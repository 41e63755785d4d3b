#include "win32/process_launcher.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/handles.h"
#include "win32/process_job.h"
#include "win32/restricted_token.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

// WaitForSingleObject takes a DWORD where INFINITE (all ones) means "never give up"; every wait
// here stays bounded, so longer requests are clamped just below it.
DWORD BoundedMilliseconds(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  constexpr auto kLongest = static_cast<long long>(INFINITE - 1);
  return static_cast<DWORD>(std::min<long long>(timeout.count(), kLongest));
}

class Win32OutputPipe final : public OutputPipe {
 public:
  explicit Win32OutputPipe(UniqueHandle read_end) : read_end_(std::move(read_end)) {}

  // Anonymous pipes cannot do overlapped I/O, and a blocking ReadFile could not honour the
  // timeout, so this asks how much is waiting and only reads what will not block.
  ReadResult Read(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    ReadResult result;
    if (buffer.empty() || !read_end_) return result;  // kError: nothing could be stored
    const ULONGLONG started = GetTickCount64();
    const ULONGLONG limit = BoundedMilliseconds(timeout);
    DWORD pause = 1;
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(read_end_.get(), nullptr, 0, nullptr, &available, nullptr)) {
        result.status = GetLastError() == ERROR_BROKEN_PIPE ? ReadResult::Status::kEnd
                                                            : ReadResult::Status::kError;
        return result;
      }
      if (available > 0) {
        const DWORD wanted = static_cast<DWORD>(
            std::min<std::size_t>({buffer.size(), std::size_t{available}, std::size_t{MAXDWORD}}));
        DWORD got = 0;
        if (!ReadFile(read_end_.get(), buffer.data(), wanted, &got, nullptr)) {
          result.status = GetLastError() == ERROR_BROKEN_PIPE ? ReadResult::Status::kEnd
                                                              : ReadResult::Status::kError;
          return result;
        }
        result.status = ReadResult::Status::kData;
        result.size = got;
        return result;
      }
      const ULONGLONG elapsed = GetTickCount64() - started;
      if (elapsed >= limit) {
        result.status = ReadResult::Status::kTimeout;
        return result;
      }
      // Short pauses first so that a quick child's output is picked up promptly; growing ones
      // so that a long silence costs little CPU.
      Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause, limit - elapsed)));
      pause = std::min<DWORD>(pause * 2, 15);
    }
  }

 private:
  UniqueHandle read_end_;
};

class Win32InputPipe final : public InputPipe {
 public:
  explicit Win32InputPipe(UniqueHandle write_end) : write_end_(std::move(write_end)) {}

  bool Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      if (!WriteFile(write_end_.get(), data.data(), chunk, &written, nullptr) || written == 0) {
        return false;
      }
      data.remove_prefix(written);
    }
    return true;
  }

 private:
  UniqueHandle write_end_;
};

class Win32Process final : public Process {
 public:
  Win32Process() = default;

  // Filled in after CreateProcessW succeeds, so that nothing can fail between creating the child
  // and handing it over.
  void Adopt(HANDLE process, DWORD id, std::unique_ptr<OutputPipe> out,
             std::unique_ptr<OutputPipe> err, std::unique_ptr<InputPipe> in) noexcept {
    process_ = UniqueHandle(process);
    id_ = id;
    stdout_ = std::move(out);
    stderr_ = std::move(err);
    stdin_ = std::move(in);
  }

  std::uint32_t Id() const override { return id_; }

  bool WaitForExit(std::chrono::milliseconds timeout) override {
    return Observe(BoundedMilliseconds(timeout));
  }

  bool IsRunning() override { return !Observe(0); }

  std::optional<std::uint32_t> ExitCode() override {
    ExclusiveLock lock(lock_);
    return exit_code_;
  }

  bool Terminate(std::uint32_t exit_code) override {
    // Windows refuses to end a process that has already ended (access denied); Wine reports
    // success. Asking first gives callers the Windows answer on both.
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return false;
    return TerminateProcess(process_.get(), exit_code) != FALSE;
  }

  std::unique_ptr<OutputPipe> TakeStdout() override {
    ExclusiveLock lock(lock_);
    return std::move(stdout_);
  }

  std::unique_ptr<OutputPipe> TakeStderr() override {
    ExclusiveLock lock(lock_);
    return std::move(stderr_);
  }

  std::unique_ptr<InputPipe> TakeStdin() override {
    ExclusiveLock lock(lock_);
    return std::move(stdin_);
  }

 private:
  // True once the child has ended; records its exit code the first time that is seen. The
  // process handle never changes after Adopt, so waits on it need no lock.
  bool Observe(DWORD milliseconds) {
    if (WaitForSingleObject(process_.get(), milliseconds) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    const bool known = GetExitCodeProcess(process_.get(), &code) != FALSE;
    ExclusiveLock lock(lock_);
    if (known && !exit_code_) exit_code_ = code;
    return true;
  }

  UniqueHandle process_;
  DWORD id_ = 0;
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::optional<std::uint32_t> exit_code_;
  std::unique_ptr<OutputPipe> stdout_;
  std::unique_ptr<OutputPipe> stderr_;
  std::unique_ptr<InputPipe> stdin_;
};

// Any CreateProcess with bInheritHandles TRUE passes on every handle that is inheritable at that
// moment. The handle list confines that to the child's own handles; this lock also keeps the
// child ends of one launch from being inheritable while another launch runs, so that even a
// system that ignored the list would not hand one child another's pipe (which would hold that
// pipe open, and its reader waiting, for as long as the wrong child lives).
SRWLOCK inheritance_lock = SRWLOCK_INIT;

UniqueHandle OpenNulDevice() {
  return UniqueHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

struct ChildHandles {
  UniqueHandle stdin_handle;  // the NUL device, or the read end of the input pipe
  UniqueHandle nul_output;    // the NUL device, for output that is not captured
  UniqueHandle stdin_write;   // the parent's end of the input pipe
  UniqueHandle stdout_write;
  UniqueHandle stderr_write;  // null when stderr shares stdout's pipe or the NUL device
  UniqueHandle stdout_read;
  UniqueHandle stderr_read;
};

// Pipes are created non-inheritable; only the child's ends become inheritable, and only
// inside the inheritance lock.
DWORD PrepareCapture(OutputCapture capture, bool stdin_pipe, ChildHandles& handles) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  handles.nul_output = OpenNulDevice();
  if (!handles.nul_output) return GetLastError();
  if (stdin_pipe) {
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return GetLastError();
    handles.stdin_handle = UniqueHandle(read_end);
    handles.stdin_write = UniqueHandle(write_end);
  } else {
    handles.stdin_handle = OpenNulDevice();
    if (!handles.stdin_handle) return GetLastError();
  }
  if (capture == OutputCapture::kNone) return ERROR_SUCCESS;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return GetLastError();
  handles.stdout_read = UniqueHandle(read_end);
  handles.stdout_write = UniqueHandle(write_end);
  if (capture == OutputCapture::kSeparate) {
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return GetLastError();
    handles.stderr_read = UniqueHandle(read_end);
    handles.stderr_write = UniqueHandle(write_end);
  }
  return ERROR_SUCCESS;
}

// The extra attributes of one CreateProcessW call. Every value handed to Add must outlive the
// list's use in CreateProcessW.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }

  DWORD Initialise(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return GetLastError();
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(get(), count, 0, &size)) return GetLastError();
    initialised_ = true;
    return ERROR_SUCCESS;
  }

  DWORD Add(DWORD_PTR attribute, void* value, SIZE_T size) {
    if (!UpdateProcThreadAttribute(get(), 0, attribute, value, size, nullptr, nullptr)) {
      return GetLastError();
    }
    used_ = true;
    return ERROR_SUCCESS;
  }

  // Null while no attribute was added.
  LPPROC_THREAD_ATTRIBUTE_LIST ForCreation() { return used_ ? get() : nullptr; }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

  std::vector<unsigned char> storage_;
  bool initialised_ = false;
  bool used_ = false;
};

// The caller's environment with the request's variables set over it, as a block for
// CreateProcessW (CREATE_UNICODE_ENVIRONMENT). Names compare without regard to case, as
// Windows compares them.
DWORD BuildEnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& overrides,
                            std::vector<wchar_t>& block) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [name, value] : overrides) {
    std::optional<std::wstring> wide_name = Utf8ToWide(name);
    std::optional<std::wstring> wide_value = Utf8ToWide(value);
    if (!wide_name || !wide_value) return ERROR_NO_UNICODE_TRANSLATION;
    if (wide_name->empty() || wide_name->find(L'=') != std::wstring::npos) {
      return ERROR_INVALID_PARAMETER;
    }
    wide.emplace_back(std::move(*wide_name), std::move(*wide_value));
  }
  struct FreeStrings {
    void operator()(wchar_t* strings) const { FreeEnvironmentStringsW(strings); }
  };
  const std::unique_ptr<wchar_t, FreeStrings> current(GetEnvironmentStringsW());
  if (!current) return GetLastError();
  for (const wchar_t* entry = current.get(); *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Entries such as "=C:=C:\\" keep the drive's current folder; their name starts after the
    // leading "=".
    const std::wstring_view name = text.substr(0, text.find(L'=', 1));
    const bool replaced = std::any_of(wide.begin(), wide.end(), [name](const auto& item) {
      return CompareStringOrdinal(item.first.data(), static_cast<int>(item.first.size()),
                                  name.data(), static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
    });
    if (!replaced) block.insert(block.end(), entry, entry + text.size() + 1);
  }
  for (const auto& [name, value] : wide) {
    block.insert(block.end(), name.begin(), name.end());
    block.push_back(L'=');
    block.insert(block.end(), value.begin(), value.end());
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return ERROR_SUCCESS;
}

LaunchOutcome Failure(DWORD error) {
  LaunchOutcome outcome;
  outcome.system_error = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  return outcome;
}

LaunchOutcome LaunchChecked(const LaunchRequest& request) {
  if (request.command_line.empty() || request.command_line.find('\0') != std::string::npos) {
    return Failure(ERROR_INVALID_PARAMETER);
  }
  std::optional<std::wstring> wide = Utf8ToWide(request.command_line);
  if (!wide) return Failure(ERROR_NO_UNICODE_TRANSLATION);
  // CreateProcessW may write into the command line, so it gets its own writable copy.
  std::vector<wchar_t> command_line(wide->begin(), wide->end());
  command_line.push_back(L'\0');
  std::optional<std::wstring> directory;
  if (!request.working_directory.empty()) {
    directory = Utf8ToWide(request.working_directory);
    if (!directory) return Failure(ERROR_NO_UNICODE_TRANSLATION);
  }

  std::vector<wchar_t> environment;
  if (!request.environment.empty()) {
    if (const DWORD error = BuildEnvironmentBlock(request.environment, environment);
        error != ERROR_SUCCESS) {
      return Failure(error);
    }
  }

  auto process = std::make_unique<Win32Process>();
  const bool capturing = request.capture != OutputCapture::kNone || request.stdin_pipe;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  DWORD flags = CREATE_NO_WINDOW;
  if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;
  UniqueHandle token;
  if (request.restricted_rights) {
    if (const DWORD error = CreateRestrictedPrimaryToken(token); error != ERROR_SUCCESS) {
      return Failure(error);
    }
  }

  ChildHandles handles;
  std::vector<HANDLE> inherited;
  AttributeList attributes;
  if (capturing || request.ends_with_parent) {
    if (const DWORD error = attributes.Initialise(2); error != ERROR_SUCCESS) {
      return Failure(error);
    }
  }
  // An owned child is created inside the job: there is no moment at which this process could
  // die and leave it outside. A system that does not know the attribute (before Windows 10)
  // gets the child suspended until it is assigned; a parent that dies in between leaves a
  // child that never runs an instruction.
  HANDLE owning_job = nullptr;
  bool created_in_job = false;
  if (request.ends_with_parent) {
    if (const DWORD error = OwnedChildrenJob(owning_job); error != ERROR_SUCCESS) {
      return Failure(error);
    }
    created_in_job = attributes.Add(PROC_THREAD_ATTRIBUTE_JOB_LIST, &owning_job,
                                    sizeof owning_job) == ERROR_SUCCESS;
    if (!created_in_job) flags |= CREATE_SUSPENDED;
  }
  if (capturing) {
    if (const DWORD error = PrepareCapture(request.capture, request.stdin_pipe, handles);
        error != ERROR_SUCCESS) {
      return Failure(error);
    }
    HANDLE child_stdout =
        handles.stdout_write ? handles.stdout_write.get() : handles.nul_output.get();
    HANDLE child_stderr = child_stdout;  // kMerged, or kNone
    if (request.capture == OutputCapture::kStdoutOnly) {
      child_stderr = handles.nul_output.get();
    } else if (request.capture == OutputCapture::kSeparate) {
      child_stderr = handles.stderr_write.get();
    }
    startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handles.stdin_handle.get();
    startup.StartupInfo.hStdOutput = child_stdout;
    startup.StartupInfo.hStdError = child_stderr;
    // The list must not name a handle twice.
    for (HANDLE handle : {handles.stdin_handle.get(), child_stdout, child_stderr}) {
      if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
        inherited.push_back(handle);
      }
    }
    if (const DWORD error = attributes.Add(PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                           inherited.size() * sizeof(HANDLE));
        error != ERROR_SUCCESS) {
      return Failure(error);
    }
  }
  if (LPPROC_THREAD_ATTRIBUTE_LIST list = attributes.ForCreation(); list != nullptr) {
    startup.lpAttributeList = list;
    startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::unique_ptr<OutputPipe> out;
  std::unique_ptr<OutputPipe> err;
  std::unique_ptr<InputPipe> in;
  if (handles.stdout_read) out = std::make_unique<Win32OutputPipe>(std::move(handles.stdout_read));
  if (handles.stderr_read) err = std::make_unique<Win32OutputPipe>(std::move(handles.stderr_read));
  if (handles.stdin_write) in = std::make_unique<Win32InputPipe>(std::move(handles.stdin_write));

  PROCESS_INFORMATION info{};
  BOOL created = FALSE;
  DWORD error = ERROR_SUCCESS;
  {
    ExclusiveLock lock(inheritance_lock);
    for (HANDLE handle : inherited) {
      if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        error = GetLastError();
        break;
      }
    }
    if (error == ERROR_SUCCESS) {
      const BOOL inherit = capturing ? TRUE : FALSE;
      void* const block = environment.empty() ? nullptr : environment.data();
      const wchar_t* const folder = directory ? directory->c_str() : nullptr;
      created =
          token ? CreateProcessAsUserW(token.get(), nullptr, command_line.data(), nullptr, nullptr,
                                       inherit, flags, block, folder, &startup.StartupInfo, &info)
                : CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit, flags,
                                 block, folder, &startup.StartupInfo, &info);
      if (!created) error = GetLastError();
    }
    // The parent must not keep the child's ends: a reader would never see the end of the
    // output while the parent still holds a writer.
    handles.stdin_handle.Reset();
    handles.nul_output.Reset();
    handles.stdout_write.Reset();
    handles.stderr_write.Reset();
  }
  if (!created) return Failure(error);

  if (request.ends_with_parent && !created_in_job) {
    // A child that cannot be owned is ended before it runs rather than left to outlive us: the
    // caller sees a failed launch with the system's reason, as for any other launch failure.
    error = AssignToOwnedChildrenJob(info.hProcess);
    if (error == ERROR_SUCCESS && ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
      error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
      TerminateProcess(info.hProcess, error);
      WaitForSingleObject(info.hProcess, 5000);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      return Failure(error);
    }
  }
  CloseHandle(info.hThread);
  process->Adopt(info.hProcess, info.dwProcessId, std::move(out), std::move(err), std::move(in));
  LaunchOutcome outcome;
  outcome.process = std::move(process);
  return outcome;
}

}  // namespace

LaunchOutcome Win32ProcessLauncher::Launch(const LaunchRequest& request) {
  try {
    return LaunchChecked(request);
  } catch (const std::bad_alloc&) {
    return Failure(ERROR_NOT_ENOUGH_MEMORY);
  } catch (const std::exception&) {
    return Failure(ERROR_GEN_FAILURE);
  }
}

}  // namespace corvane::platform::win32
