#include "process_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/platform/command_line.h"
#include "owned_child_spawn.h"

extern char** environ;

namespace corvane::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Children whose objects went away before they ended. Windows closes a process handle without
// waiting; here an unreaped child would stay a zombie, so they are reaped at the next chance.
class OrphanReaper {
 public:
  void Adopt(pid_t pid) {
    std::lock_guard lock(mutex_);
    orphans_.push_back(pid);
  }
  void ReapFinished() {
    std::lock_guard lock(mutex_);
    std::erase_if(orphans_, [](pid_t pid) {
      int status = 0;
      const pid_t result = ::waitpid(pid, &status, WNOHANG);
      return result == pid || (result < 0 && errno == ECHILD);
    });
  }

 private:
  std::mutex mutex_;
  std::vector<pid_t> orphans_;
};

OrphanReaper& Reaper() {
  static OrphanReaper* reaper = new OrphanReaper();
  return *reaper;
}

class PosixOutputPipe final : public OutputPipe {
 public:
  explicit PosixOutputPipe(FileDescriptor fd) : fd_(std::move(fd)) {}

  ReadResult Read(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd entry{fd_.get(), POLLIN, 0};
      const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
      const int ready = ::poll(&entry, 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return {ReadResult::Status::kError, 0};
      }
      if (ready == 0) return {ReadResult::Status::kTimeout, 0};
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got > 0) return {ReadResult::Status::kData, static_cast<std::size_t>(got)};
      if (got == 0) return {ReadResult::Status::kEnd, 0};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {ReadResult::Status::kError, 0};
    }
  }

 private:
  FileDescriptor fd_;
};

class PosixInputPipe final : public InputPipe {
 public:
  explicit PosixInputPipe(FileDescriptor fd) : fd_(std::move(fd)) {}

  bool Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL is for sockets only; a write to a pipe whose reader is gone raises SIGPIPE
      // unless it is ignored, so the reader's presence is checked by poll first.
      pollfd entry{fd_.get(), POLLOUT, 0};
      if (::poll(&entry, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if ((entry.revents & (POLLERR | POLLHUP)) != 0) return false;
      const ssize_t written = ::write(fd_.get(), data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

 private:
  FileDescriptor fd_;
};

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, FileDescriptor out, FileDescriptor err, FileDescriptor in)
      : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)), stdin_(std::move(in)) {}

  ~PosixProcess() override {
    if (!Poll()) Reaper().Adopt(pid_);
    Reaper().ReapFinished();
  }

  std::uint32_t Id() const override { return static_cast<std::uint32_t>(pid_); }

  bool WaitForExit(std::chrono::milliseconds timeout) override {
    // waitpid has no time-out: poll with a short, growing pause.
    const auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (Poll()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(
          pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
      pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
  }

  bool IsRunning() override { return !Poll(); }

  std::optional<std::uint32_t> ExitCode() override {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

  bool Terminate(std::uint32_t /*exit_code*/) override {
    // The pid stays ours until it is reaped, so a kill under the lock cannot reach a recycled
    // pid. POSIX has no way to choose the code of a killed process; it reads as 128 + SIGKILL.
    std::lock_guard lock(mutex_);
    if (exit_code_) return false;
    return ::kill(pid_, SIGKILL) == 0;
  }

  std::unique_ptr<OutputPipe> TakeStdout() override { return Take(stdout_); }
  std::unique_ptr<OutputPipe> TakeStderr() override { return Take(stderr_); }

  std::unique_ptr<InputPipe> TakeStdin() override {
    std::lock_guard lock(mutex_);
    if (stdin_.get() < 0) return nullptr;
    try {
      return std::make_unique<PosixInputPipe>(std::move(stdin_));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

 private:
  // True once the child has been reaped.
  bool Poll() {
    std::lock_guard lock(mutex_);
    if (exit_code_) return true;
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return false;
    if (result == pid_) {
      if (WIFEXITED(status)) {
        exit_code_ = static_cast<std::uint32_t>(WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        exit_code_ = static_cast<std::uint32_t>(128 + WTERMSIG(status));
      } else {
        return false;  // stopped or continued: still alive
      }
      return true;
    }
    // Someone else reaped it (ECHILD): it has ended, with an unknown code.
    exit_code_ = 255;
    return true;
  }

  std::unique_ptr<OutputPipe> Take(FileDescriptor& fd) {
    std::lock_guard lock(mutex_);
    if (fd.get() < 0) return nullptr;
    try {
      return std::make_unique<PosixOutputPipe>(std::move(fd));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  const pid_t pid_;
  std::mutex mutex_;
  std::optional<std::uint32_t> exit_code_;
  FileDescriptor stdout_;
  FileDescriptor stderr_;
  FileDescriptor stdin_;
};

bool MakePipe(FileDescriptor& read_end, FileDescriptor& write_end) {
  int fds[2];
  // Close-on-exec, so no other child inherits these; the spawn's dup2 clears it on the copies
  // the child is meant to have.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = FileDescriptor(fds[0]);
  write_end = FileDescriptor(fds[1]);
  return true;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

LaunchOutcome Failure(int error) {
  return LaunchOutcome{nullptr, static_cast<std::uint32_t>(error)};
}

// The caller's environment with the request's variables set over it; empty when there are none
// to set (the caller's own is passed on then). The strings outlive the spawn call.
class ChildEnvironment {
 public:
  // False for a name or value the system cannot carry (empty name, "=" in a name, a NUL).
  bool Build(const std::vector<std::pair<std::string, std::string>>& overrides) {
    if (overrides.empty()) return true;
    for (const auto& [name, value] : overrides) {
      if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
          value.find('\0') != std::string::npos) {
        return false;
      }
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                        [name](const auto& item) { return item.first == name; });
      if (!replaced) strings_.emplace_back(text);
    }
    for (const auto& [name, value] : overrides) strings_.push_back(name + "=" + value);
    for (std::string& text : strings_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
    return true;
  }

  char** get() { return pointers_.empty() ? environ : pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// The program posix_spawnp would run for `name`: the first executable file of that name in the
// caller's PATH. The search is made before the fork, where it may allocate.
std::optional<std::string> SearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr && *path != '\0' ? path : "/bin:/usr/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// Children that must die with this process or run with fewer rights: fork and exec, since
// posix_spawn can set neither. The streams are the child's ends (-1: the null device). Returns
// 0 and the pid, or an error number.
int SpawnOwned(const LaunchRequest& request, std::vector<std::string>& words, int child_stdin,
               int child_stdout, int child_stderr, char** environment, pid_t& pid) {
  std::string program = words.front();
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> found = SearchPath(program);
    if (!found) return ENOENT;
    program = std::move(*found);
  }
  FileDescriptor null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_device.get() < 0) return errno;
  // Borrowed descriptors are copied above the standard streams when they sit on one.
  FileDescriptor streams[3];
  const int given[3] = {child_stdin, child_stdout, child_stderr};
  int chosen[3];
  for (int i = 0; i < 3; ++i) {
    chosen[i] = given[i] < 0 ? null_device.get() : given[i];
    if (chosen[i] <= STDERR_FILENO) {
      streams[i] = FileDescriptor(::fcntl(chosen[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (streams[i].get() < 0) return errno;
      chosen[i] = streams[i].get();
    }
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  OwnedChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = environment;
  plan.stdin_fd = chosen[0];
  plan.stdout_fd = chosen[1];
  plan.stderr_fd = chosen[2];
  plan.working_directory =
      request.working_directory.empty() ? nullptr : request.working_directory.c_str();
  ::pthread_sigmask(SIG_SETMASK, nullptr, &plan.signal_mask);
  plan.ends_with_parent = request.ends_with_parent;
  plan.no_new_privileges = request.restricted_rights;
  return SpawnOwnedChild(plan, pid);
}

LaunchOutcome LaunchChecked(const LaunchRequest& request) {
  if (request.command_line.find('\0') != std::string::npos) return Failure(EINVAL);
  std::vector<std::string> words = SplitWindowsCommandLine(request.command_line);
  if (words.empty() || words.front().empty()) return Failure(ENOENT);

  Reaper().ReapFinished();

  SpawnActions actions;
  if (!actions.ok()) return Failure(ENOMEM);
  FileDescriptor out_read, out_write, err_read, err_write;
  const OutputCapture capture = request.capture;
  if (capture != OutputCapture::kNone && !MakePipe(out_read, out_write)) return Failure(errno);
  if (capture == OutputCapture::kSeparate && !MakePipe(err_read, err_write)) return Failure(errno);
  FileDescriptor in_read, in_write;
  if (request.stdin_pipe && !MakePipe(in_read, in_write)) return Failure(errno);

  int rc = request.stdin_pipe
               ? ::posix_spawn_file_actions_adddup2(actions.get(), in_read.get(), STDIN_FILENO)
               : ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                                    O_RDONLY, 0);
  if (rc == 0) {
    switch (capture) {
      case OutputCapture::kNone:
        rc = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY,
                                                0);
        if (rc == 0)
          rc = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null",
                                                  O_WRONLY, 0);
        break;
      case OutputCapture::kStdoutOnly:
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
        if (rc == 0)
          rc = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null",
                                                  O_WRONLY, 0);
        break;
      case OutputCapture::kSeparate:
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
        if (rc == 0)
          rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
        break;
      case OutputCapture::kMerged:
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
        if (rc == 0)
          rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDERR_FILENO);
        break;
    }
  }
  if (rc == 0 && !request.working_directory.empty()) {
    if (request.working_directory.find('\0') != std::string::npos) return Failure(EINVAL);
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory.c_str());
  }
  if (rc != 0) return Failure(rc);

  ChildEnvironment environment;
  if (!environment.Build(request.environment)) return Failure(EINVAL);

  pid_t pid = 0;
  if (request.ends_with_parent || request.restricted_rights) {
    const int child_stdout = out_write.get();
    const int child_stderr = capture == OutputCapture::kSeparate ? err_write.get()
                             : capture == OutputCapture::kMerged ? out_write.get()
                                                                 : -1;
    rc = SpawnOwned(request, words, in_read.get(), child_stdout, child_stderr, environment.get(),
                    pid);
    if (rc != 0) return Failure(rc);
    out_write.Reset();
    err_write.Reset();
    in_read.Reset();
    return LaunchOutcome{std::make_unique<PosixProcess>(pid, std::move(out_read),
                                                        std::move(err_read), std::move(in_write)),
                         0};
  }

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const bool search_path = words.front().find('/') == std::string::npos;
  rc = search_path
           ? ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environment.get())
           : ::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environment.get());
  if (rc != 0) return Failure(rc);

  // The child holds its own copies; the parent must drop the write ends, or the reader would
  // never see the end of the output.
  out_write.Reset();
  err_write.Reset();
  in_read.Reset();
  return LaunchOutcome{std::make_unique<PosixProcess>(pid, std::move(out_read), std::move(err_read),
                                                      std::move(in_write)),
                       0};
}

}  // namespace

LaunchOutcome PosixProcessLauncher::Launch(const LaunchRequest& request) {
  try {
    return LaunchChecked(request);
  } catch (const std::bad_alloc&) {
    return Failure(ENOMEM);
  }
}

}  // namespace corvane::platform::posix
