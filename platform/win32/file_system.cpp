#include "win32/file_system.h"

#include <windows.h>

#include <exception>
#include <string>

#include "win32/handles.h"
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
  const HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA, kShareEverything,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) return file;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return file;
  // Someone may hold the file open without sharing reads, or its security may grant appending
  // alone: append without the lock then.
  return CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareEverything, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool Append(const std::string& path, std::string_view text) {
  const std::optional<std::wstring> wide = WidePath(path);
  if (!wide) return false;
  const std::string bytes = TextModeBytes(text);
  // One WriteFile is at most a DWORD of bytes; more could not be written as one record.
  if (bytes.size() > MAXDWORD) return false;
  const HANDLE file = OpenForAppending(*wide);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  if (!bytes.empty()) {
    const WriterLock lock(file);
    DWORD count = 0;
    written = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) &&
              count == bytes.size();
  }
  const bool closed = CloseHandle(file) != FALSE;
  return written && closed;
}

}  // namespace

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
    return wide && DeleteFileW(wide->c_str()) != FALSE;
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

bool Win32FileSystem::AppendDurably(const std::string& path, std::string_view bytes) {
  try {
    const std::optional<std::wstring> wide = WidePath(path);
    if (!wide || bytes.size() > MAXDWORD) return false;
    // Appending only, so the one write lands at the end whatever else was appended meanwhile;
    // no write-through flag, since FlushFileBuffers below waits for the disk once per call.
    const UniqueHandle file(CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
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
