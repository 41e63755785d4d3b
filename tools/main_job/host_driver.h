#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvane/platform/processes.h"
#include "flutter/encodable_value.h"

// The host program run as the application runs the plugin: script lines go to its standard input
// one at a time, and its output comes back line by line while it runs.
namespace corvane::main_job {

using Clock = std::chrono::steady_clock;

// One line of the host's output: a JSON line (a reply, an event, ...) or the plugin's own log.
struct HostLine {
  Clock::time_point received;
  std::optional<flutter::EncodableMap> json;  // empty for a log line
  std::string text;

  // The string member `key` of a JSON line, empty when absent.
  std::string Member(const std::string& key) const;
  const flutter::EncodableValue* Value(const std::string& key) const;
};

class HostDriver {
 public:
  HostDriver() = default;
  HostDriver(const HostDriver&) = delete;
  HostDriver& operator=(const HostDriver&) = delete;
  // Ends the host if it still runs.
  ~HostDriver();

  // False with `error` filled when the host could not be started.
  bool Start(platform::ProcessLauncher& launcher, platform::LaunchRequest request,
             std::string& error);
  // One script line; false when the host no longer reads.
  bool Send(const std::string& script_line);
  // The next output line, waiting at most until `deadline`; nullopt at the deadline or once the
  // host's output has ended and every line was taken.
  std::optional<HostLine> Next(Clock::time_point deadline);
  // True once the host's output has ended and every line was taken.
  bool Drained();
  // Closes the host's input (its script ends) and waits at most `timeout` for it to exit; ends
  // it after that. The exit code, when it exited by itself.
  std::optional<std::uint32_t> Finish(std::chrono::milliseconds timeout);

 private:
  void ReadOutput();
  void Shutdown();

  std::unique_ptr<platform::Process> process_;
  std::unique_ptr<platform::InputPipe> input_;
  std::unique_ptr<platform::OutputPipe> output_;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<HostLine> lines_;
  bool output_ended_ = false;
};

}  // namespace corvane::main_job
