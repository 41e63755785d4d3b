/*
 * Runs a core executable once and collects its standard output up to a byte limit, all within one
 * deadline. It reports whether the run completed, timed out or was cut short. An optional session
 * registers the child for the run and releases it at the end; if registration is refused, the call
 * returns cut short without reading anything. When an abandon check is given, it is polled between
 * reads of at most 50 ms. After reading ends, the child is waited for briefly and ended if it
 * lingers.
 */
#include "corvane/engine/core_command.h"

#include <algorithm>
#include <array>
#include <memory>

#include "corvane/engine/xray_core.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a command that has closed its output may take to exit before it is ended.
constexpr milliseconds kLingerAfterOutput{1000};
// The longest single read, so that an abandoned wait ends promptly.
constexpr milliseconds kReadSlice{50};

}  // namespace

CoreCommandResult RunCoreCommand(platform::ProcessLauncher& launcher,
                                 const CoreCommandRequest& request, tun::OneShotChildren* session) {
  CoreCommandResult result;
  // An empty core path or a failed launch returns the default-constructed result.
  if (request.core_path.empty()) return result;
  platform::LaunchRequest launch(xray::OneShotCommandLine(request.core_path, request.arguments),
                                 request.capture);
  launch.working_directory = request.working_directory;
  launch.ends_with_parent = true;
  launch.restricted_rights = request.restricted_rights;
  platform::LaunchOutcome launched = launcher.Launch(launch);
  if (!launched.process) return result;
  const std::shared_ptr<platform::Process> command = std::move(launched.process);
  std::unique_ptr<platform::OutputPipe> pipe = command->TakeStdout();
  if (session != nullptr && !session->Register(command)) {
    result.outcome = CoreCommandResult::Outcome::kCutShort;
    return result;
  }

  result.outcome = CoreCommandResult::Outcome::kCompleted;
  const auto deadline = Clock::now() + request.limit;
  std::array<char, 4096> buffer{};
  // A null pipe skips reading entirely and goes straight to waiting for exit.
  while (pipe) {
    if (request.abandoned && request.abandoned()) {
      command->Terminate(1);
      result.outcome = CoreCommandResult::Outcome::kCutShort;
      break;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) {
      command->Terminate(1);
      result.outcome = CoreCommandResult::Outcome::kTimedOut;
      break;
    }
    const platform::ReadResult read =
        pipe->Read(buffer, request.abandoned ? std::min(left, kReadSlice) : left);
    if (read.status == platform::ReadResult::Status::kData) {
      // Room is the limit minus the current size, never below zero. Extra bytes are dropped while
      // reading continues, so the child is not blocked on a full pipe. Example: limit 10, 8 held,
      // 4096 read gives 2 appended.
      const std::size_t room =
          request.output_limit - std::min(request.output_limit, result.output.size());
      result.output.append(buffer.data(), std::min(read.size, room));
    } else if (read.status == platform::ReadResult::Status::kEnd) {
      break;
    } else if (read.status == platform::ReadResult::Status::kError) {
      result.outcome = CoreCommandResult::Outcome::kCutShort;
      break;
    }
  }
  // Without a pipe, the child gets the whole limit to exit before it is ended as timed out.
  if (!pipe && !command->WaitForExit(request.limit)) {
    command->Terminate(1);
    result.outcome = CoreCommandResult::Outcome::kTimedOut;
  }
  // A child that closed its output but lingers is not left behind.
  if (!command->WaitForExit(kLingerAfterOutput)) command->Terminate(1);
  if (session != nullptr) session->Release(command);
  return result;
}

}  // namespace corvane
