#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "corvane/engine/tun/one_shot_children.h"
#include "corvane/platform/processes.h"

namespace corvane {

// One short-lived run of the core (a statistics query, its version), waited for with a limit.
struct CoreCommandRequest {
  std::string core_path;  // UTF-8
  std::string arguments;  // appended to the quoted path as given
  platform::OutputCapture capture = platform::OutputCapture::kMerged;
  std::string working_directory;  // empty for the caller's
  std::chrono::milliseconds limit{3000};
  // Output beyond this many bytes is read and dropped, so a runaway command cannot exhaust
  // memory; what was kept is handed back.
  std::size_t output_limit = std::size_t{1} << 20;
  // Asked between reads (at least every 50 ms): true ends the wait at once. A command ended from
  // outside may have left a child of its own holding the output open; this does not wait for it.
  std::function<bool()> abandoned;
  // The command runs with restricted rights.
  bool restricted_rights = false;
};

struct CoreCommandResult {
  enum class Outcome {
    kNotStarted,
    kTimedOut,  // still running at the limit: terminated; the output so far is kept
    kCutShort,  // ended by the session's end, abandoned, or its output broke off
    kCompleted,
  };
  Outcome outcome = Outcome::kNotStarted;
  std::string output;
};

// Runs the command and collects what it prints. When `session` is given the run is registered
// there, so the session's end terminates it at once instead of waiting out the limit.
CoreCommandResult RunCoreCommand(platform::ProcessLauncher& launcher,
                                 const CoreCommandRequest& request,
                                 tun::OneShotChildren* session = nullptr);

}  // namespace corvane
