#pragma once

#include <functional>

namespace corvane::platform {

// Requests from outside to end a console program: Ctrl-C or Ctrl-Break, the console window
// closing, logging off, SIGINT, SIGTERM or SIGHUP. While an instance lives they no longer end the
// process on the spot; `on_request` runs instead (on a thread of the watcher's, once per request),
// so that the program can undo what it changed to the machine before it goes. One instance at a
// time.
class TerminationRequests {
 public:
  explicit TerminationRequests(std::function<void()> on_request);
  // Puts the system's own handling back.
  ~TerminationRequests();
  TerminationRequests(const TerminationRequests&) = delete;
  TerminationRequests& operator=(const TerminationRequests&) = delete;

  // The program has finished undoing its changes. Windows ends a process whose console is closing
  // as soon as the handler returns, so the handler holds the process until this is called (or
  // until shortly before the system's own limit).
  void ReadyToEnd();
};

}  // namespace corvane::platform
