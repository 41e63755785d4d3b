#include "network_adapters.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

namespace corvane::platform::posix {
namespace {

bool InterfaceExists(std::string_view name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    found = entry->ifa_name != nullptr && name == entry->ifa_name;
  }
  ::freeifaddrs(list);
  return found;
}

// A registry file name must stay inside the registry: one path component, no NUL.
bool UsableAsFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<pid_t> ParseProcessId(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  }
  // 0 and negative numbers would address process groups in kill().
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The text of a small regular file; nullopt when it is not one or cannot be read. Opened
// non-blocking so that a FIFO put there cannot stall the probe.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat info {};
  // A process id takes at most a few dozen bytes with white space around it.
  constexpr off_t kLargest = 64;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kLargest) {
    std::array<char, kLargest + 1> buffer{};
    std::size_t filled = 0;
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      filled += static_cast<std::size_t>(got);
      if (got == 0 || filled == buffer.size()) {
        if (filled <= static_cast<std::size_t>(kLargest)) text.emplace(buffer.data(), filled);
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool RegisteredAndHeld(std::string_view name) {
  if (!UsableAsFileName(name)) return false;
  const std::optional<std::string> text =
      ReadSmallFile(AdapterRegistryDirectory() + "/" + std::string(name));
  if (!text) return false;
  const std::optional<pid_t> pid = ParseProcessId(*text);
  return pid && ProcessAlive(*pid);
}

}  // namespace

std::string AdapterRegistryDirectory() {
  const char* configured = std::getenv(kAdapterRegistryVariable);
  return configured != nullptr && *configured != '\0' ? configured : kDefaultAdapterRegistry;
}

bool PosixNetworkAdapters::Exists(std::string_view friendly_name) {
  try {
    if (friendly_name.empty()) return false;
    return InterfaceExists(friendly_name) || RegisteredAndHeld(friendly_name);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace corvane::platform::posix
