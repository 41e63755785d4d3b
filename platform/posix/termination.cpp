#include "corvane/platform/termination.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane::platform {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

// A signal handler may only do what is async-signal-safe: it writes one byte into a pipe, and a
// watcher thread turns that into the program's callback. The pipe is made once and kept for the
// life of the process, so a handler that is still running while an instance goes away never
// writes into a closed or reused descriptor.
struct SignalPipe {
  int read_end = -1;
  int write_end = -1;
};

SignalPipe& Pipe() {
  static SignalPipe pipe_ends = [] {
    int ends[2] = {-1, -1};
    SignalPipe made;
    if (::pipe(ends) == 0) {
      ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
      // A burst of signals must never block the handler.
      ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
      made.read_end = ends[0];
      made.write_end = ends[1];
    }
    return made;
  }();
  return pipe_ends;
}

extern "C" void OnTerminationSignal(int) {
  const int saved_errno = errno;
  const char byte = kSignalled;
  [[maybe_unused]] const ssize_t written = ::write(Pipe().write_end, &byte, 1);
  errno = saved_errno;
}

struct Watcher {
  std::mutex mutex;
  std::thread thread;
  std::array<struct sigaction, kSignals.size()> previous{};
};

Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher();
  return *watcher;
}

void WatchLoop(std::function<void()> on_request) {
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(Pipe().read_end, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kQuit) return;
    on_request();
  }
}

}  // namespace

TerminationRequests::TerminationRequests(std::function<void()> on_request) {
  Watcher& watcher = TheWatcher();
  std::lock_guard lock(watcher.mutex);
  if (Pipe().read_end < 0) return;
  watcher.thread = std::thread(WatchLoop, std::move(on_request));
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &action, &watcher.previous[i]);
}

TerminationRequests::~TerminationRequests() {
  Watcher& watcher = TheWatcher();
  std::lock_guard lock(watcher.mutex);
  if (!watcher.thread.joinable()) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &watcher.previous[i], nullptr);
  // The quit byte queues behind any signal already written, so those requests still reach the
  // callback before the watcher ends. A blocking write: the watcher is reading, so it drains.
  const char byte = kQuit;
  while (::write(Pipe().write_end, &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    std::this_thread::yield();
  }
  watcher.thread.join();
}

// Nothing holds a POSIX process once its handler has returned.
void TerminationRequests::ReadyToEnd() {}

}  // namespace corvane::platform
