#include "file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::platform::posix {
namespace {
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

mode_t FolderMode(FolderSharing sharing) {
  // No mode lets others append without also letting them overwrite, so the shared log's folder
  // is only readable to them; what they may do to the file is the file's own mode.
  return sharing == FolderSharing::kNobody ? 0700 : 0755;
}

GuardedFolder Refused(std::string problem) {
  return GuardedFolder{GuardedFolder::Outcome::kRefused, std::move(problem)};
}

GuardedFolder Failed(const char* step, int error) {
  return GuardedFolder{
      GuardedFolder::Outcome::kFailed,
      std::string(step) + " failed: " + std::strerror(error) + " (" + std::to_string(error) + ")"};
}

}  // namespace

bool PosixFileSystem::MakeDirectory(const std::string& path) {
  return !HasNul(path) && ::mkdir(path.c_str(), 0755) == 0;
}

std::optional<std::uint64_t> PosixFileSystem::SizeOf(const std::string& path) {
  struct stat info {};
  if (HasNul(path) || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool PosixFileSystem::RemoveFile(const std::string& path) {
  return !HasNul(path) && ::unlink(path.c_str()) == 0;
}

bool PosixFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return false;
  // A hard link fails when the target exists, which gives the no-replace rename atomically.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    ::unlink(to.c_str());
    return false;
  }
  return true;
}

bool PosixFileSystem::AppendText(const std::string& path, std::string_view text) {
  if (HasNul(path)) return false;
  // A link in the file's place is not followed: the write would land wherever it points.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  struct stat info {};
  // A FIFO or device of that name would block or swallow the records.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  // One write with O_APPEND: a record from another process lands before or after, never inside.
  if (ok) ok = WriteAll(fd, text);
  ::close(fd);
  return ok;
}

bool PosixFileSystem::AppendDurably(const std::string& path, std::string_view bytes) {
  if (HasNul(path)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes);
  // The data, and the size that makes it readable; other metadata may follow later.
  while (ok && ::fdatasync(fd) != 0) {
    if (errno != EINTR) ok = false;
  }
  ::close(fd);
  return ok;
}

std::optional<FileIdentity> PosixFileSystem::IdentityOf(const std::string& path) {
  struct stat info {};
  if (path.empty() || HasNul(path) || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(info.st_dev);
  identity.file = static_cast<std::uint64_t>(info.st_ino);
  return identity;
}

GuardedFolder PosixFileSystem::MakeGuardedFolder(const std::string& path, FolderSharing sharing) {
  if (path.empty() || HasNul(path)) return Failed("mkdir", EINVAL);
  const mode_t mode = FolderMode(sharing);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Failed("mkdir", errno);
  // Judged through the opened folder itself, so the name cannot be swapped between the check and
  // the repair.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) return Refused("is a link or not a folder");
    return Failed("open", error);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Failed("fstat", error);
  }
  if (info.st_uid != ::geteuid()) {
    ::close(fd);
    return Refused("belongs to user " + std::to_string(info.st_uid));
  }
  // Ours, but perhaps made by an older version or a umask with more for others: repaired.
  if ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    return Failed("fchmod", error);
  }
  ::close(fd);
  return GuardedFolder{GuardedFolder::Outcome::kReady, {}};
}

EntryKind PosixFileSystem::KindOf(const std::string& path) {
  struct stat info {};
  if (path.empty() || HasNul(path) || ::lstat(path.c_str(), &info) != 0) return EntryKind::kAbsent;
  if (S_ISREG(info.st_mode)) return EntryKind::kFile;
  if (S_ISDIR(info.st_mode)) return EntryKind::kFolder;
  return EntryKind::kOther;
}

bool PosixFileSystem::MoveAside(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || HasNul(from) || HasNul(to)) return false;
  // rename() acts on a link itself; RENAME_NOREPLACE keeps whatever already has the new name.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool PosixFileSystem::TruncateFile(const std::string& path) {
  if (HasNul(path)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) == 0;
  ::close(fd);
  return ok;
}

bool PosixFileSystem::CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) {
  if (path.empty() || HasNul(path)) return false;
  // O_EXCL fails on any existing name, a dangling link included; the mode is not widened by a
  // umask, and fchmod makes it exact whatever the umask took away.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, bytes);
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) ::unlink(path.c_str());
  return ok && closed;
}

std::vector<std::string> PosixFileSystem::FileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (folder.empty() || HasNul(folder)) return names;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

bool PosixFileSystem::RunsAsSystemAccount() { return ::geteuid() == 0; }

}  // namespace corvane::platform::posix
