#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/platform/processes.h"

namespace corvane::testing {

// How a scripted child behaves.
struct ChildScript {
  std::string output;  // what it writes (merged or stdout) before it ends
  bool runs_until_killed = false;
  std::uint32_t exit_code = 0;  // when it ends by itself
};

// A launcher whose children are scripted by command line, so that a session's start
// sequence can run without real programs. Every launch is recorded.
class ScriptedLauncher final : public platform::ProcessLauncher {
 public:
  // Picks the script for a command line; called under no lock.
  using Chooser = std::function<ChildScript(const std::string& command_line)>;
  explicit ScriptedLauncher(Chooser chooser) : chooser_(std::move(chooser)) {}

  platform::LaunchOutcome Launch(const platform::LaunchRequest& request) override;

  std::vector<std::string> Launched() const;
  // Every request as it was made (command line, capture, working directory, environment).
  std::vector<platform::LaunchRequest> Requests() const;
  // Ends every running child whose command line contains `text`, as a crash would.
  void Crash(const std::string& text);
  // How many launched children are still running.
  int Running() const;

  class Child;

 private:
  Chooser chooser_;
  mutable std::mutex mutex_;
  std::vector<std::string> launched_;
  std::vector<platform::LaunchRequest> requests_;
  std::vector<std::shared_ptr<Child>> children_;
};

}  // namespace corvane::testing
