#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/platform/processes.h"

namespace corvane::tun {

// One launched child of a session (the core or tun2socks). Terminating or destroying the
// record ends the child. Safe to use from the session thread and a stopping thread at once.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(std::unique_ptr<platform::Process> process)
      : process_(std::move(process)) {}
  ~ChildProcess() { Terminate(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Ends the child (exit code 0) and lets go of it and of any output not handed to a pump.
  void Terminate();
  bool IsRunning();
  std::uint32_t Id();
  // Once IsRunning has seen the child end: its exit code.
  std::optional<std::uint32_t> ExitCode();

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::Process> process_;
};

// Relay a child's output, chunk by chunk, on a detached thread of their own until the child
// closes its end. The core's chunks go to standard error as they are; tun2socks' chunks, without
// their trailing line ends, go to standard error and to the tunnel log.
void StartXrayOutputPump(std::unique_ptr<platform::OutputPipe> pipe, std::string stream);
void StartTun2SocksOutputPump(std::unique_ptr<platform::OutputPipe> pipe, std::string stream);

// The pump bodies, for tests: they return when the pipe ends.
void PumpXrayOutput(platform::OutputPipe& pipe, const std::string& stream);
void PumpTun2SocksOutput(platform::OutputPipe& pipe, const std::string& stream);

}  // namespace corvane::tun
