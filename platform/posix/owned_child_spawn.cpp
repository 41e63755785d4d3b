#include "owned_child_spawn.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvane::platform::posix {
namespace {

// Only async-signal-safe calls from here to the exec: the fork copied one thread of a process
// whose other threads may hold any lock (the allocator's included).
[[noreturn]] void FailInChild(int report_fd) {
  const int error = errno;
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  static_cast<void>(ignored);
  ::_exit(127);
}

bool PutInPlace(int source, int target) { return ::dup2(source, target) == target; }

[[noreturn]] void RunChild(const OwnedChildPlan& plan, pid_t parent, int report_fd) {
  if (plan.ends_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailInChild(report_fd);
    // The parent may have died between the fork and the line above; the signal would never
    // come then. Its pid is no longer our parent's in that case.
    if (::getppid() != parent) ::_exit(127);
  }
  if (plan.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    FailInChild(report_fd);
  }
  if (!PutInPlace(plan.stdin_fd, STDIN_FILENO) || !PutInPlace(plan.stdout_fd, STDOUT_FILENO) ||
      !PutInPlace(plan.stderr_fd, STDERR_FILENO)) {
    FailInChild(report_fd);
  }
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
    FailInChild(report_fd);
  }
  ::sigprocmask(SIG_SETMASK, &plan.signal_mask, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  FailInChild(report_fd);
}

// The one thread that forks owned children. It is started with the first such launch and
// lives as long as the process (its end would kill every child it forked); it never holds a
// lock while forking other than its own, which no child touches.
class ForkingThread {
 public:
  // 0 and the pid, or an error number.
  int Fork(const OwnedChildPlan& plan, pid_t parent, int report_fd, pid_t& pid) {
    std::lock_guard one_at_a_time(caller_mutex_);
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { Serve(); }).detach();
      } catch (const std::system_error&) {
        return EAGAIN;
      }
      started_ = true;
    }
    job_ = Job{&plan, parent, report_fd, 0, 0};
    pending_ = true;
    wake_.notify_all();
    done_.wait(lock, [this] { return !pending_; });
    pid = job_.pid;
    return job_.error;
  }

 private:
  struct Job {
    const OwnedChildPlan* plan = nullptr;
    pid_t parent = 0;
    int report_fd = -1;
    pid_t pid = 0;
    int error = 0;
  };

  [[noreturn]] void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      const pid_t child = ::fork();
      if (child == 0) RunChild(*job_.plan, job_.parent, job_.report_fd);
      job_.pid = child;
      job_.error = child < 0 ? errno : 0;
      pending_ = false;
      done_.notify_all();
    }
  }

  std::mutex caller_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool started_ = false;
  bool pending_ = false;
  Job job_;
};

ForkingThread& Forker() {
  // Never destroyed: the thread may be waiting on it while the process exits.
  static ForkingThread* forker = new ForkingThread();
  return *forker;
}

}  // namespace

int SpawnOwnedChild(const OwnedChildPlan& plan, pid_t& pid) {
  // The child reports a failed step through this pipe; an exec closes it (close-on-exec), so
  // the end of the pipe without a report means the program is running.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const int error = Forker().Fork(plan, ::getpid(), report[1], pid);
  ::close(report[1]);
  if (error != 0) {
    ::close(report[0]);
    return error;
  }
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == 0) return 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof child_error) && child_error != 0 ? child_error : ECHILD;
}

}  // namespace corvane::platform::posix
