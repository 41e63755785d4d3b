#include "file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform::posix {
namespace {
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }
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

namespace {

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool PosixFileSystem::AppendText(const std::string& path, std::string_view text) {
  if (HasNul(path)) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write with O_APPEND: a record from another process lands before or after, never inside.
  const bool ok = WriteAll(fd, text);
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

}  // namespace corvane::platform::posix
