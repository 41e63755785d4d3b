#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane/platform/command_runner.h"
#include "corvane/platform/process_liveness.h"

namespace corvane::testing {

// This process is `self`; the processes in `running` run too, every other one has ended. An id
// in `denied` names a process that cannot be opened, as one of another account's: the answer
// is then the real decision's, from the boot ids alone (no start is known), so a stamp of this
// boot or of an unknown one counts as running.
class ScriptedLiveness final : public platform::ProcessLiveness {
 public:
  platform::ProcessStamp Current() override { return self; }
  bool IsRunning(const platform::ProcessStamp& stamp) override {
    std::lock_guard lock(mutex_);
    ++questions;
    if (std::find(denied.begin(), denied.end(), stamp.id) != denied.end()) {
      platform::ProcessObservation seen;
      seen.open = platform::ProcessOpen::kAccessDenied;
      seen.boot = platform::RelateBootIds(stamp.boot, self.boot);
      return platform::StillRuns(stamp, seen);
    }
    return stamp == self || std::find(running.begin(), running.end(), stamp) != running.end();
  }

  platform::ProcessStamp self{4242, 777, "boot-now"};
  std::vector<platform::ProcessStamp> running;
  std::vector<std::uint32_t> denied;
  int questions = 0;

 private:
  std::mutex mutex_;
};

// Passes every command to `next` after showing it to `probe`, which may look at the world as
// the command finds it.
class ProbingCommandRunner final : public platform::CommandRunner {
 public:
  ProbingCommandRunner(platform::CommandRunner& next, std::function<void(const std::string&)> probe)
      : next_(next), probe_(std::move(probe)) {}
  platform::RunOutcome RunHidden(std::string_view command_line,
                                 std::chrono::milliseconds timeout) override {
    probe_(std::string(command_line));
    return next_.RunHidden(command_line, timeout);
  }
  std::optional<std::string> CaptureOutput(std::string_view command_line,
                                           std::chrono::milliseconds bound) override {
    probe_(std::string(command_line));
    return next_.CaptureOutput(command_line, bound);
  }

 private:
  platform::CommandRunner& next_;
  std::function<void(const std::string&)> probe_;
};

}  // namespace corvane::testing
