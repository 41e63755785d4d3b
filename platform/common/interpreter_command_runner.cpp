/*
 * Runs command lines through the platform interpreter by way of the process launcher. Both methods
 * first wrap the line with InterpreterCommandLine. RunHidden waits a bounded time for the exit
 * code. CaptureOutput reads standard output until a shared deadline, then ends the process.
 */
#include <array>
#include <chrono>

#include "corvane/platform/command_runner.h"

namespace corvane::platform {

RunOutcome InterpreterCommandRunner::RunHidden(std::string_view command_line,
                                               std::chrono::milliseconds timeout) {
  LaunchRequest request;
  request.command_line = InterpreterCommandLine(command_line);
  LaunchOutcome launched = launcher_.Launch(request);
  // Creation failed, so the launcher's error is reported and there is no exit code.
  if (!launched.process) return RunOutcome{false, launched.system_error, std::nullopt};
  RunOutcome outcome{true, 0, std::nullopt};
  // On time-out the process is left running and exit_code stays nullopt.
  if (launched.process->WaitForExit(timeout)) outcome.exit_code = launched.process->ExitCode();
  return outcome;
}

std::optional<std::string> InterpreterCommandRunner::CaptureOutput(
    std::string_view command_line, std::chrono::milliseconds bound) {
  LaunchRequest request;
  request.command_line = InterpreterCommandLine(command_line);
  request.capture = OutputCapture::kStdoutOnly;
  LaunchOutcome launched = launcher_.Launch(request);
  if (!launched.process) return std::nullopt;
  std::unique_ptr<OutputPipe> output = launched.process->TakeStdout();
  if (!output) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    // Each read waits only for the time left before the one deadline, so the whole capture keeps
    // to `bound`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      // A command that never finishes must not hold its caller; what it printed still counts.
      launched.process->Terminate(1);
      break;
    }
    const ReadResult read = output->Read(buffer, left);
    if (read.status == ReadResult::Status::kData) {
      text.append(buffer.data(), read.size);
    } else if (read.status != ReadResult::Status::kTimeout) {
      // Any status other than data or a time-out ends the loop; a time-out only goes back to check
      // the deadline.
      break;
    }
  }
  // Allows the process up to a second to exit; the text gathered is returned either way.
  launched.process->WaitForExit(std::chrono::milliseconds(1000));
  return text;
}

}  // namespace corvane::platform
