/*
 * Finds running processes by program file name and lets the caller check and end each one through
 * a single handle. Candidates turns the UTF-8 program path into its long and 8.3 file names, takes
 * a Toolhelp snapshot, and collects the ids whose executable name matches either one. Open opens
 * one id with rights to query, terminate and wait on it, and wraps the handle in
 * Win32OpenedProcess. Its Facts, End and WaitForEnd all act on that one handle. Each opened
 * process holds a reference to the table's files_, so it must not outlive the table.
 */
#include "win32/process_table.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "win32/handles.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

// The file name after the last separator of either kind.
std::wstring FileNameOf(const std::wstring& path) {
  // Either separator counts: "C:\dir/app.exe" gives "app.exe", and a path with no separator is
  // returned whole.
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// The path as GetLongPathNameW or GetShortPathNameW gives it; `path` itself when that fails.
template <typename Convert>
std::wstring ConvertedPath(const std::wstring& path, Convert convert) {
  // The first call, with no buffer, asks for the size including the terminator. On success the
  // second call returns the length without it, so written >= size means the buffer was too small.
  // For example, size 20 gives written 19, which is resized to 19.
  const DWORD size = convert(path.c_str(), nullptr, 0);
  if (size == 0) return path;
  std::wstring converted(size, L'\0');
  const DWORD written = convert(path.c_str(), converted.data(), size);
  if (written == 0 || written >= size) return path;
  converted.resize(written);
  return converted;
}

// `b` is null-terminated, hence the -1 length.
bool SameFileName(const std::wstring& a, const wchar_t* b) {
  // File names compare as the file system does: ordinal, ignoring case.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b, -1, TRUE) == CSTR_EQUAL;
}

// The account's SID inside TOKEN_USER storage; empty when the token cannot be read.
std::vector<std::uintptr_t> TokenUserOf(HANDLE process) {
  // The first GetTokenInformation call only learns the size and is expected to fail. A size
  // smaller than TOKEN_USER means there is nothing usable.
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return {};
  // Whole pointers, so that the TOKEN_USER inside is suitably aligned.
  std::vector<std::uintptr_t> storage((size + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t));
  if (!GetTokenInformation(token.get(), TokenUser, storage.data(), size, &size)) return {};
  return storage;
}

// A token that cannot be read on either side makes the process count as another account's.
bool SameAccount(HANDLE process) {
  const std::vector<std::uintptr_t> theirs = TokenUserOf(process);
  const std::vector<std::uintptr_t> ours = TokenUserOf(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return false;
  return EqualSid(reinterpret_cast<const TOKEN_USER*>(theirs.data())->User.Sid,
                  reinterpret_cast<const TOKEN_USER*>(ours.data())->User.Sid) != FALSE;
}

class Win32OpenedProcess final : public OpenedProcess {
 public:
  Win32OpenedProcess(UniqueHandle process, Win32FileSystem& files)
      : process_(std::move(process)), files_(files) {}

  // `program` stays unset when the image name cannot be queried. `size` goes in as the capacity in
  // characters and comes back as the length written.
  ProcessFacts Facts() override {
    ProcessFacts facts;
    facts.callers_account = SameAccount(process_.get());
    std::wstring path(32768, L'\0');  // the longest path Windows can report
    DWORD size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process_.get(), 0, path.data(), &size)) {
      path.resize(size);
      facts.program = files_.IdentityOf(WideToUtf8(path));
    }
    return facts;
  }

  // Returns 0 on success, otherwise the system error number.
  std::uint32_t End() override {
    // taskkill /F ends with the same code.
    return TerminateProcess(process_.get(), 1) ? 0 : GetLastError();
  }

  // Returns 0 once the process has ended, WAIT_TIMEOUT when the bound passes, and otherwise the
  // system error. A negative wait becomes 0, which is a single check.
  std::uint32_t WaitForEnd(std::chrono::milliseconds wait) override {
    // Below INFINITE, so that no bound turns into an endless wait.
    const auto bound = std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INFINITE - 1);
    const DWORD waited = WaitForSingleObject(process_.get(), static_cast<DWORD>(bound));
    if (waited == WAIT_OBJECT_0) return 0;
    return waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : GetLastError();
  }

 private:
  UniqueHandle process_;
  Win32FileSystem& files_;
};

}  // namespace

std::optional<FileIdentity> Win32ProcessTable::IdentityOf(const std::string& path) {
  return files_.IdentityOf(path);
}

ProcessTable::Listing Win32ProcessTable::Candidates(const std::string& program_path) {
  Listing listing;
  const std::optional<std::wstring> wide = Utf8ToWide(program_path);
  if (!wide) {
    listing.system_error = ERROR_INVALID_PARAMETER;
    return listing;
  }
  // If both conversions fail, both names are the input's own file name.
  const std::wstring long_name = FileNameOf(ConvertedPath(*wide, GetLongPathNameW));
  const std::wstring short_name = FileNameOf(ConvertedPath(*wide, GetShortPathNameW));
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    listing.system_error = GetLastError();
    return listing;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    // Id 0 is the idle pseudo-process. Skipping our own id keeps the caller from ever ending
    // itself.
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    if (SameFileName(long_name, entry.szExeFile) || SameFileName(short_name, entry.szExeFile))
      listing.ids.push_back(entry.th32ProcessID);
  }
  return listing;
}

// Returns nullptr when the process cannot be opened, for example when it is gone or access is
// denied. SYNCHRONIZE is what WaitForEnd needs.
std::unique_ptr<OpenedProcess> Win32ProcessTable::Open(std::uint32_t id) {
  UniqueHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (!process) return nullptr;
  return std::make_unique<Win32OpenedProcess>(std::move(process), files_);
}

}  // namespace corvane::platform::win32
