#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "corvane/platform/processes.h"

namespace corvane::tun {

// The short-lived core commands a session is waiting for (its validation run, a statistics
// query). The end of the session terminates them, which also ends their output: whoever waits
// for one returns at once instead of waiting out the command's time limit, and a stop or a
// crash of the core is not held up by a query against an API that no longer answers.
class OneShotChildren {
 public:
  // Accepts children again. Called as a session starts, when no thread of an earlier session
  // is left.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
  }

  // Keeps `child` for TerminateAll until Release. False when the session has already ended:
  // `child` has then been terminated here.
  bool Register(const std::shared_ptr<platform::Process>& child) {
    {
      std::lock_guard lock(mutex_);
      if (open_) {
        children_.push_back(child);
        return true;
      }
    }
    child->Terminate(1);
    return false;
  }

  void Release(const std::shared_ptr<platform::Process>& child) {
    std::lock_guard lock(mutex_);
    std::erase(children_, child);
  }

  // Terminates every registered child and refuses new ones until the next Open. The children
  // stay registered: their owners release them once they have seen them end.
  void CloseAndTerminateAll() {
    std::vector<std::shared_ptr<platform::Process>> running;
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      running = children_;
    }
    for (const std::shared_ptr<platform::Process>& child : running) child->Terminate(1);
  }

 private:
  std::mutex mutex_;
  bool open_ = false;
  std::vector<std::shared_ptr<platform::Process>> children_;
};

}  // namespace corvane::tun
