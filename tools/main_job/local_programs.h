#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/platform/platform.h"

// The programs the main job starts beside the host (the local server, the HTTP server, curl).
namespace corvane::main_job {

// A started program that is ended when this object goes, unless it has ended by itself.
class LocalProgram {
 public:
  explicit LocalProgram(std::unique_ptr<platform::Process> process)
      : process_(std::move(process)) {}
  LocalProgram(LocalProgram&&) = default;
  LocalProgram& operator=(LocalProgram&&) = default;
  ~LocalProgram();

  platform::Process& process() { return *process_; }

 private:
  std::unique_ptr<platform::Process> process_;
};

// Throws JobFailure naming `what` when the program cannot be started.
LocalProgram StartLocalProgram(platform::ProcessLauncher& launcher, const std::string& command_line,
                               const std::string& working_directory, const std::string& what,
                               platform::OutputCapture capture = platform::OutputCapture::kNone);

// Waits at most `timeout` until 127.0.0.1:port accepts a connection; throws JobFailure naming
// `what` otherwise.
void AwaitAccepting(platform::LoopbackConnector& connections, std::uint16_t port,
                    const std::string& what, std::chrono::milliseconds timeout);

}  // namespace corvane::main_job
