#include "process_table.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace corvane::platform::posix {
namespace {

// Through syscall(): glibc's own wrappers are missing from older versions and, in some, declared
// without C linkage for C++.
int OpenPidfd(pid_t id) { return static_cast<int>(::syscall(SYS_pidfd_open, id, 0)); }
int SignalPidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::optional<FileIdentity> IdentityOfFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  FileIdentity identity;
  identity.volume = static_cast<std::uint64_t>(info.st_dev);
  identity.file = static_cast<std::uint64_t>(info.st_ino);
  return identity;
}

class PidfdProcess final : public OpenedProcess {
 public:
  PidfdProcess(std::uint32_t id, int pidfd) : id_(id), pidfd_(pidfd) {}
  ~PidfdProcess() override { ::close(pidfd_); }
  PidfdProcess(const PidfdProcess&) = delete;
  PidfdProcess& operator=(const PidfdProcess&) = delete;

  ProcessFacts Facts() override {
    const std::string folder = "/proc/" + std::to_string(id_);
    ProcessFacts facts;
    std::ifstream status(folder + "/status");
    std::stringstream text;
    text << status.rdbuf();
    const std::optional<uid_t> uid = EffectiveUidFromStatus(text.str());
    facts.callers_account = uid && *uid == ::geteuid();
    // The link leads to the file the process runs even after that file was renamed or removed.
    facts.program = IdentityOfFile(folder + "/exe");
    // /proc names the id, not the process held: the facts are the held process's only if it
    // still runs now, since its id cannot have been given to another before it ended.
    if (SignalPidfd(pidfd_, 0) != 0) return {};
    return facts;
  }

  std::uint32_t End() override {
    return SignalPidfd(pidfd_, SIGKILL) == 0 ? 0 : static_cast<std::uint32_t>(errno);
  }

  std::uint32_t WaitForEnd(std::chrono::milliseconds wait) override {
    // The descriptor becomes readable when the process ends, whoever its parent is.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{pidfd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1,
                               static_cast<int>(std::clamp<std::int64_t>(
                                   left.count(), 0, std::numeric_limits<int>::max())));
      if (ready > 0) return 0;
      if (ready == 0) return ETIMEDOUT;
      if (errno != EINTR) return static_cast<std::uint32_t>(errno);
    }
  }

 private:
  const std::uint32_t id_;
  const int pidfd_;
};

}  // namespace

std::optional<uid_t> EffectiveUidFromStatus(std::string_view status) {
  constexpr std::string_view kLabel = "Uid:";
  for (std::size_t start = 0; start < status.size();) {
    const std::size_t end = std::min(status.find('\n', start), status.size());
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (line.substr(0, kLabel.size()) != kLabel) continue;
    line.remove_prefix(kLabel.size());
    // Real, effective, saved and file-system ids, each after a tab.
    for (int field = 0; field < 2; ++field) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      uid_t value = 0;
      const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (error != std::errc() || stop == line.data()) return std::nullopt;
      if (field == 1) return value;
      line.remove_prefix(static_cast<std::size_t>(stop - line.data()));
    }
  }
  return std::nullopt;
}

std::optional<FileIdentity> ProcProcessTable::IdentityOf(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return IdentityOfFile(path);
}

ProcessTable::Listing ProcProcessTable::Candidates(const std::string& /*program_path*/) {
  Listing listing;
  DIR* const folder = ::opendir("/proc");
  if (folder == nullptr) {
    listing.system_error = static_cast<std::uint32_t>(errno);
    return listing;
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    std::uint32_t id = 0;
    const auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (error != std::errc() || stop != name.data() + name.size() || id == 0 || id == self)
      continue;
    listing.ids.push_back(id);
  }
  ::closedir(folder);
  return listing;
}

std::unique_ptr<OpenedProcess> ProcProcessTable::Open(std::uint32_t id) {
  if (id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return nullptr;
  const int pidfd = OpenPidfd(static_cast<pid_t>(id));
  if (pidfd < 0) return nullptr;
  return std::make_unique<PidfdProcess>(id, pidfd);
}

}  // namespace corvane::platform::posix
