/*
 * Helpers that collect a child program's output: one drains a pipe until its end or a deadline,
 * and the other launches with stdout and stderr merged, drains, then waits.
 */
#include "pipe_text.h"

#include <array>
#include <memory>
#include <utility>

#include "corvane/platform/platform.h"

namespace corvane::testing {

std::string ReadPipeToEnd(platform::OutputPipe& pipe, std::chrono::milliseconds bound) {
  std::string text;
  std::array<char, 1024> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each read waits at most 200 ms, so the deadline is checked at least that often even when the
    // child is silent.
    const platform::ReadResult read = pipe.Read(buffer, std::chrono::milliseconds(200));
    if (read.status == platform::ReadResult::Status::kData) text.append(buffer.data(), read.size);
    if (read.status == platform::ReadResult::Status::kEnd ||
        read.status == platform::ReadResult::Status::kError) {
      break;
    }
  }
  return text;
}

std::string RunForOutput(platform::LaunchRequest request, std::chrono::milliseconds bound) {
  request.capture = platform::OutputCapture::kMerged;
  platform::LaunchOutcome launched = platform::DefaultPlatform().processes.Launch(request);
  // A fixed marker text stands in for output, so a test comparing output fails visibly.
  if (!launched.process) return "launch failed";
  std::unique_ptr<platform::OutputPipe> out = launched.process->TakeStdout();
  std::string text = ReadPipeToEnd(*out, bound);
  // Output is drained before waiting, so a child that writes more than the pipe holds is not left
  // blocked while we wait for it to exit.
  launched.process->WaitForExit(bound);
  return text;
}

}  // namespace corvane::testing
