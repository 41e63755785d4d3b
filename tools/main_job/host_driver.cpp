/*
 * Runs the host program with a piped standard input and merged output. A reader thread splits that
 * output into lines, parses the ones that start with '{' as JSON maps, and queues them under a
 * mutex. Next waits on a condition variable for a queued line or for the end of output. Start must
 * come first, since it sets the pipes and starts the reader. Finish closes the input, waits for
 * the exit and calls Shutdown, which the destructor also calls.
 */
#include "host_driver.h"

#include <array>
#include <utility>

#include "json_values.h"

namespace corvane::main_job {

// Only a string value counts: a member of another type gives an empty string, just as an absent
// one does.
std::string HostLine::Member(const std::string& key) const {
  const flutter::EncodableValue* value = Value(key);
  const auto* text_value = value ? std::get_if<std::string>(value) : nullptr;
  return text_value ? *text_value : std::string();
}

// nullptr for a log line or a missing key; the pointer is into json, so it lives only as long as
// this line.
const flutter::EncodableValue* HostLine::Value(const std::string& key) const {
  if (!json) return nullptr;
  const auto found = json->find(flutter::EncodableValue(key));
  return found == json->end() ? nullptr : &found->second;
}

HostDriver::~HostDriver() { Shutdown(); }

bool HostDriver::Start(platform::ProcessLauncher& launcher, platform::LaunchRequest request,
                       std::string& error) {
  // The engine writes its messages to standard error: they are the reasons a failure shows.
  request.capture = platform::OutputCapture::kMerged;
  request.stdin_pipe = true;
  platform::LaunchOutcome outcome = launcher.Launch(request);
  if (!outcome.process) {
    error = "cannot start the host program (system error " + std::to_string(outcome.system_error) +
            "): " + request.command_line;
    return false;
  }
  process_ = std::move(outcome.process);
  input_ = process_->TakeStdin();
  output_ = process_->TakeStdout();
  // The thread starts only after output_ is set, because ReadOutput reads from it on its first
  // pass.
  reader_ = std::thread([this] { ReadOutput(); });
  return true;
}

bool HostDriver::Send(const std::string& script_line) {
  // Before Start, and after Finish or Shutdown, input_ is null, so this returns false.
  return input_ && input_->Write(script_line + "\n");
}

void HostDriver::ReadOutput() {
  std::array<char, 16384> buffer{};
  std::string pending;
  // Stores one complete line: a trailing '\r' from CRLF output is dropped, and a line that parses
  // as a JSON map keeps its text as well.
  const auto keep = [this](std::string text) {
    HostLine line;
    line.received = Clock::now();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!text.empty() && text.front() == '{') {
      try {
        flutter::EncodableValue value = flutter_host::ParseJson(text);
        if (auto* map = std::get_if<flutter::EncodableMap>(&value)) line.json = std::move(*map);
      } catch (const flutter_host::JsonError&) {
        // Shown as a log line: the plugin may print text that only looks like JSON.
      }
    }
    line.text = std::move(text);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
    arrived_.notify_all();
  };
  // The 200 ms read timeout lets the loop see stop_reading_ regularly. Any status other than data
  // or timeout, such as the end of output, ends the loop.
  while (!stop_reading_) {
    const platform::ReadResult result =
        output_->Read(std::span<char>(buffer), std::chrono::milliseconds(200));
    if (result.status == platform::ReadResult::Status::kTimeout) continue;
    if (result.status != platform::ReadResult::Status::kData) break;
    pending.append(buffer.data(), result.size);
    // One read may hold several lines or part of one. Complete lines are taken off the front and
    // the rest waits in pending; for example, "a\nb" yields the line "a" and keeps "b".
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      keep(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
  }
  // A last line without a newline is still delivered.
  if (!pending.empty()) keep(std::move(pending));
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the mutex so that a waiter in Next cannot miss it between checking its predicate and
  // sleeping.
  output_ended_ = true;
  arrived_.notify_all();
}

std::optional<HostLine> HostDriver::Next(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Wakes early for a line or the end of output. If lines_ is still empty after the wait, the
  // deadline passed or the output ended.
  arrived_.wait_until(lock, deadline, [this] { return !lines_.empty() || output_ended_; });
  if (lines_.empty()) return std::nullopt;
  HostLine line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

bool HostDriver::Drained() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_ended_ && lines_.empty();
}

std::optional<std::uint32_t> HostDriver::Finish(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  input_.reset();  // the end of the script
  std::optional<std::uint32_t> code;
  // code stays nullopt when the host has not exited within timeout; Shutdown then terminates it.
  if (process_->WaitForExit(timeout)) code = process_->ExitCode();
  Shutdown();
  return code;
}

void HostDriver::Shutdown() {
  // A second call, from the destructor after Finish, finds no running process to end and no thread
  // left to join.
  if (process_ && process_->IsRunning()) {
    process_->Terminate(1);
    process_->WaitForExit(std::chrono::seconds(5));
  }
  input_.reset();
  // Set after the input closes, so the reader leaves its loop at its next read timeout even if the
  // output never ends.
  stop_reading_ = true;
  // Each read waits at most 200 ms, so this join is bounded.
  if (reader_.joinable()) reader_.join();
}

}  // namespace corvane::main_job
