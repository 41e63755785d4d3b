/*
 * Starts the helper programs and waits for their ports. A failed launch, or a port that keeps
 * refusing connections, throws JobFailure, and each LocalProgram owns its process and ends it on
 * destruction.
 */
#include "local_programs.h"

#include <thread>

#include "job_failure.h"

namespace corvane::main_job {

LocalProgram::~LocalProgram() {
  // Only a process still running is terminated, with exit code 1, waiting up to 5 s. A moved-from
  // object has a null process_ and does nothing.
  if (process_ && process_->IsRunning()) {
    process_->Terminate(1);
    process_->WaitForExit(std::chrono::seconds(5));
  }
}

LocalProgram StartLocalProgram(platform::ProcessLauncher& launcher, const std::string& command_line,
                               const std::string& working_directory, const std::string& what,
                               platform::OutputCapture capture) {
  platform::LaunchRequest request(command_line, capture);
  request.working_directory = working_directory;
  platform::LaunchOutcome outcome = launcher.Launch(request);
  if (!outcome.process) {
    throw JobFailure("cannot start " + what + " (system error " +
                     std::to_string(outcome.system_error) + "): " + command_line);
  }
  return LocalProgram(std::move(outcome.process));
}

void AwaitAccepting(platform::LoopbackConnector& connections, std::uint16_t port,
                    const std::string& what, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each attempt may take up to 500 ms plus a 100 ms pause, so the deadline can be overshot by
  // about 600 ms. A zero timeout still makes one attempt.
  while (!connections.Connect(port, std::chrono::milliseconds(500))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw JobFailure(what + " does not accept connections on 127.0.0.1:" + std::to_string(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace corvane::main_job
