#include "win32/file_system.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <exception>
#include <string>

#include "win32/handles.h"
#include "win32/service_installer.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

std::optional<std::wstring> WidePath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return Utf8ToWide(path);
}

// What the C runtime's text mode stores: every LF preceded by a CR, other bytes unchanged.
std::string TextModeBytes(std::string_view text) {
  std::string bytes;
  std::size_t line_feeds = 0;
  for (const char c : text) line_feeds += c == '\n' ? 1 : 0;
  bytes.reserve(text.size() + line_feeds);
  for (const char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  return bytes;
}

constexpr DWORD kShareEverything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows puts each write on a FILE_APPEND_DATA handle (without FILE_WRITE_DATA) at the end of
// the file atomically. Wine 8 does not: there, records of two writers overwrite and tear each
// other. Writers therefore also take an exclusive lock on one byte far beyond any real end of
// file. It orders the writers on both systems; readers and the appended data never touch that
// byte. The lock is an addition to the atomic append, not a replacement, so after a bounded
// wait the record is written without it.
class WriterLock {
 public:
  explicit WriterLock(HANDLE file) : file_(file) {
    overlapped_.Offset = 0xFFFFFFFE;  // byte 2^63 - 2, far past any file that exists
    overlapped_.OffsetHigh = 0x7FFFFFFF;
    constexpr ULONGLONG kPatienceMs = 2000;
    const ULONGLONG started = GetTickCount64();
    for (;;) {
      if (LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &overlapped_)) {
        locked_ = true;
        return;
      }
      if (GetLastError() != ERROR_LOCK_VIOLATION) return;  // cannot lock this handle at all
      if (GetTickCount64() - started >= kPatienceMs) return;
      Sleep(1);
    }
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // Closing the handle would also release the lock, but not necessarily at once.
  ~WriterLock() {
    if (locked_) UnlockFileEx(file_, 0, 1, 0, &overlapped_);
  }

 private:
  HANDLE file_;
  OVERLAPPED overlapped_{};
  bool locked_ = false;
};

HANDLE OpenForAppending(const std::wstring& path) {
  // FILE_READ_DATA only because LockFileEx asks for read or write access, and FILE_WRITE_DATA
  // would end the atomic append. Sharing denies nothing, so the log can be read, appended to and
  // rotated while it is open here.
  // A link in the file's place is opened itself, not followed, and then not written.
  constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA, kShareEverything,
                                  nullptr, OPEN_ALWAYS, kFlags, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return file;
  // Someone may hold the file open without sharing reads, or its security may grant appending
  // alone: append without the lock then.
  return CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareEverything, nullptr, OPEN_ALWAYS, kFlags,
                     nullptr);
}

bool IsReparsePoint(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  return !GetFileInformationByHandle(file, &information) ||
         (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool Append(const std::string& path, std::string_view text) {
  const std::optional<std::wstring> wide = WidePath(path);
  if (!wide) return false;
  const std::string bytes = TextModeBytes(text);
  // One WriteFile is at most a DWORD of bytes; more could not be written as one record.
  if (bytes.size() > MAXDWORD) return false;
  const HANDLE file = OpenForAppending(*wide);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = !IsReparsePoint(file);
  if (written && !bytes.empty()) {
    const WriterLock lock(file);
    DWORD count = 0;
    written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) &&
              count == bytes.size();
  }
  const bool closed = CloseHandle(file) != FALSE;
  return written && closed;
}

bool DeleteThroughHandle(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         FALSE;
}

constexpr const char* kSystemAccount = "S-1-5-18";

// A security descriptor built from its text form, freed with the object.
class Descriptor {
 public:
  explicit Descriptor(const std::wstring& text) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr))
      descriptor_ = nullptr;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }
  PACL AccessList() const {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    if (descriptor_ == nullptr ||
        !GetSecurityDescriptorDacl(descriptor_, &present, &list, &defaulted))
      return nullptr;
    return present ? list : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

GuardedFolder Refused(std::string problem) {
  return GuardedFolder{GuardedFolder::Outcome::kRefused, std::move(problem)};
}

GuardedFolder Failed(const char* step, DWORD error) {
  return GuardedFolder{GuardedFolder::Outcome::kFailed,
                       std::string(step) + " failed (" + std::to_string(error) + ")"};
}

// Reads what `folder` is and who owns and may change it, judges it, and repairs the access list
// when that is what the judgement asks for.
GuardedFolder JudgeAndRepair(HANDLE folder, const std::string& account, const Descriptor& wanted) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(folder, &information))
    return Failed("GetFileInformationByHandle", GetLastError());
  std::uint32_t error = 0;
  const std::optional<ObjectSecurity> security = ReadHandleSecurity(folder, error);
  if (!security) return Failed("GetSecurityInfo", error);
  const FolderJudgement judgement = JudgeFolder(information.dwFileAttributes, *security, account);
  if (judgement.verdict == FolderJudgement::Verdict::kRefuse) return Refused(judgement.problem);
  if (judgement.verdict == FolderJudgement::Verdict::kRepair) {
    const DWORD status = SetSecurityInfo(
        folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, wanted.AccessList(), nullptr);
    if (status != ERROR_SUCCESS) return Failed("SetSecurityInfo", status);
  }
  return GuardedFolder{GuardedFolder::Outcome::kReady, {}};
}

}  // namespace

FolderJudgement JudgeFolder(std::uint32_t attributes, const ObjectSecurity& security,
                            const std::string& account) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return {FolderJudgement::Verdict::kRefuse, "is a junction or link"};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return {FolderJudgement::Verdict::kRefuse, "is not a folder"};
  // The owner alone first: an owner may rewrite any access list, so no repair makes that safe.
  const ObjectSecurity owner_only{security.owner, true, {}};
  if (OrdinaryUsersMayChange(owner_only, account)) {
    return {FolderJudgement::Verdict::kRefuse,
            "belongs to " +
                (security.owner.empty() ? std::string("an unknown account") : security.owner)};
  }
  if (OrdinaryUsersMayChange(security, account)) return {FolderJudgement::Verdict::kRepair, {}};
  return {FolderJudgement::Verdict::kKeep, {}};
}

std::wstring GuardedFolderAccessList(FolderSharing sharing, const std::wstring& account) {
  // The system and the administrators have every right on the folder and all within it, and so
  // has the account it is made for; nobody else is let in unless `sharing` says so.
  std::wstring text = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!account.empty() && account != L"S-1-5-18") text += L"(A;OICI;FA;;;" + account + L")";
  // Users may list and pass through this folder only (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
  if (sharing != FolderSharing::kNobody) text += L"(A;;0x1200a9;;;BU)";
  // ... and append to the files made in it: FILE_APPEND_DATA, FILE_READ_ATTRIBUTES and
  // SYNCHRONIZE, which an append-only open asks for; no reading, no rewriting, no deleting.
  if (sharing == FolderSharing::kOthersMayAppendFiles) text += L"(A;OIIO;0x100084;;;BU)";
  return text;
}

std::wstring OwnerOnlyFileAccessList(const std::wstring& account) {
  std::wstring text = L"D:P(A;;FA;;;SY)";
  if (!account.empty() && account != L"S-1-5-18") text += L"(A;;FA;;;" + account + L")";
  return text;
}

bool Win32FileSystem::MakeDirectory(const std::string& path) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    return wide && CreateDirectoryW(wide->c_str(), nullptr) != FALSE;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::uint64_t> Win32FileSystem::SizeOf(const std::string& path) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide) return std::nullopt;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Win32FileSystem::RemoveFile(const std::string& path) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide) return false;
    // Deleted through its own handle: a link is opened (and so deleted) itself, and a folder
    // does not open without backup semantics.
    const UniqueHandle file(CreateFileW(wide->c_str(), DELETE, kShareEverything, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file && DeleteThroughHandle(file.get());
  } catch (const std::exception&) {
    return false;
  }
}

bool Win32FileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  try {
    const std::optional<std::wstring> wide_from = WidePath(from);
    const std::optional<std::wstring> wide_to = WidePath(to);
    // MoveFileW without MOVEFILE_REPLACE_EXISTING fails when the target exists.
    return wide_from && wide_to && MoveFileW(wide_from->c_str(), wide_to->c_str()) != FALSE;
  } catch (const std::exception&) {
    return false;
  }
}

bool Win32FileSystem::AppendText(const std::string& path, std::string_view text) {
  try {
    return Append(path, text);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<FileIdentity> Win32FileSystem::IdentityOf(const std::string& path) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide) return std::nullopt;
    // No access rights are needed to read the identity; backup semantics let folders open too.
    const UniqueHandle file(CreateFileW(wide->c_str(), 0, kShareEverything, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) return std::nullopt;
    FileIdentity identity;
    identity.volume = information.dwVolumeSerialNumber;
    identity.file =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return identity;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

GuardedFolder Win32FileSystem::MakeGuardedFolder(const std::string& path, FolderSharing sharing) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide) return Failed("path", ERROR_INVALID_PARAMETER);
    const std::string account = ProcessAccount();
    if (account.empty()) return Failed("OpenProcessToken", GetLastError());
    const Descriptor wanted(GuardedFolderAccessList(sharing, Utf8ToWide(account).value_or(L"")));
    if (wanted.get() == nullptr) return Failed("ConvertStringSecurityDescriptor", GetLastError());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, wanted.get(), FALSE};
    if (CreateDirectoryW(wide->c_str(), &attributes))
      return GuardedFolder{GuardedFolder::Outcome::kReady, {}};
    const DWORD created = GetLastError();
    if (created != ERROR_ALREADY_EXISTS) return Failed("CreateDirectory", created);
    // An existing one is judged through one handle that does not follow a junction or link.
    const UniqueHandle folder(CreateFileW(
        wide->c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, kShareEverything, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) {
      const DWORD error = GetLastError();
      // Whoever can keep this account out of it controls it.
      if (error == ERROR_ACCESS_DENIED) return Refused("cannot be opened by this account");
      return Failed("CreateFile", error);
    }
    return JudgeAndRepair(folder.get(), account, wanted);
  } catch (const std::exception&) {
    return Failed("MakeGuardedFolder", ERROR_OUTOFMEMORY);
  }
}

EntryKind Win32FileSystem::KindOf(const std::string& path) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide) return EntryKind::kAbsent;
    // The attributes of a link or junction are its own; nothing is followed.
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kAbsent;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryKind::kOther;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
    return EntryKind::kFile;
  } catch (const std::exception&) {
    return EntryKind::kAbsent;
  }
}

bool Win32FileSystem::MoveAside(const std::string& from, const std::string& to) {
  try {
    const std::optional<std::wstring> wide_from = WidePath(from);
    const std::optional<std::wstring> wide_to = WidePath(to);
    // Without MOVEFILE_REPLACE_EXISTING nothing at `to` is replaced; a link or junction is
    // renamed itself.
    return wide_from && wide_to && MoveFileExW(wide_from->c_str(), wide_to->c_str(), 0) != FALSE;
  } catch (const std::exception&) {
    return false;
  }
}

bool Win32FileSystem::TruncateFile(const std::string& path) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide) return false;
    const UniqueHandle file(CreateFileW(wide->c_str(), GENERIC_WRITE, kShareEverything, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file && !IsReparsePoint(file.get()) && SetEndOfFile(file.get()) != FALSE;
  } catch (const std::exception&) {
    return false;
  }
}

bool Win32FileSystem::CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide || bytes.size() > MAXDWORD) return false;
    const std::string account = ProcessAccount();
    if (account.empty()) return false;
    const Descriptor wanted(OwnerOnlyFileAccessList(Utf8ToWide(account).value_or(L"")));
    if (wanted.get() == nullptr) return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, wanted.get(), FALSE};
    // CREATE_NEW fails on any existing name; DELETE lets a failed write be undone through this
    // same handle.
    const UniqueHandle file(
        CreateFileW(wide->c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return false;
    DWORD count = 0;
    const bool written =
        bytes.empty() ||
        (WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) &&
         count == bytes.size());
    if (!written) DeleteThroughHandle(file.get());
    return written;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> Win32FileSystem::FileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  try {
    const std::optional<std::wstring> wide = WidePath(folder);
    if (!wide) return names;
    WIN32_FIND_DATAW entry{};
    const HANDLE search = FindFirstFileExW((*wide + L"\\*").c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
      if ((entry.dwFileAttributes & kNotAFile) == 0) names.push_back(WideToUtf8(entry.cFileName));
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  } catch (const std::exception&) {
  }
  return names;
}

bool Win32FileSystem::RunsAsSystemAccount() {
  try {
    return ProcessAccount() == kSystemAccount;
  } catch (const std::exception&) {
    return false;
  }
}

bool Win32FileSystem::AppendDurably(const std::string& path, std::string_view bytes) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide || bytes.size() > MAXDWORD) return false;
    // Appending only, so the one write lands at the end whatever else was appended meanwhile;
    // no write-through flag, since FlushFileBuffers below waits for the disk once per call.
    // A link or junction in the journal's place is not followed.
    const UniqueHandle file(
        CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return false;
    DWORD count = 0;
    if (!bytes.empty() &&
        (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) ||
         count != bytes.size())) {
      return false;
    }
    return FlushFileBuffers(file.get()) != FALSE;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::platform::win32
