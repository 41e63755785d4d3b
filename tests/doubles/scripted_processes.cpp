/*
 * Fakes child processes for launch tests. Each Launch asks the chooser for a script, builds a
 * shared Child that holds the script's output and run state, records the request, and returns a
 * ScriptedProcess. The process, its stdout pipe and its stderr pipe all share that Child, so
 * ending it through Terminate or Crash wakes every reader and waiter through one condition
 * variable. Stdout replays the scripted output and then reports the end once the child stops;
 * stderr carries no data and yields only end or timeout. The launcher's mutex guards its records,
 * and each Child locks its own state.
 */
#include "scripted_processes.h"

#include <algorithm>
#include <cstring>

namespace corvane::testing {

// The shared state of one scripted child: its output and whether it still runs.
class ScriptedLauncher::Child {
 public:
  // A child not scripted to run until killed has ended from the start with its scripted exit code.
  // A running one keeps code 0 until End sets one. running_ may read script_ because script_ is
  // declared, and so built, before it.
  Child(std::string command_line, ChildScript script)
      : command_line_(std::move(command_line)),
        script_(std::move(script)),
        running_(script_.runs_until_killed) {
    if (!running_) exit_code_ = script_.exit_code;
  }
  const std::string& command_line() const { return command_line_; }

  // Only the first End of a running child takes effect, so later codes never replace the first.
  // The notify comes after the lock is released.
  void End(std::uint32_t code) {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      running_ = false;
      exit_code_ = code;
    }
    changed_.notify_all();
  }
  bool Running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  bool WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return !running_; });
  }
  std::optional<std::uint32_t> ExitCode() {
    std::lock_guard lock(mutex_);
    if (running_) return std::nullopt;
    return exit_code_;
  }
  // Output first, then the end of the pipe once the child has ended.
  platform::ReadResult Read(std::span<char> buffer, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Output goes out in chunks no larger than the buffer, resuming at offset_. For example, 10
    // bytes read through a 4-byte buffer come as 4, 4 and 2, and the next Read waits for the end.
    if (offset_ < script_.output.size()) {
      const std::size_t n = std::min(buffer.size(), script_.output.size() - offset_);
      std::memcpy(buffer.data(), script_.output.data() + offset_, n);
      offset_ += n;
      return {platform::ReadResult::Status::kData, n};
    }
    // A child that runs until killed gives timeouts here until Terminate or Crash ends it.
    if (!changed_.wait_for(lock, timeout, [this] { return !running_; })) {
      return {platform::ReadResult::Status::kTimeout, 0};
    }
    return {platform::ReadResult::Status::kEnd, 0};
  }

 private:
  const std::string command_line_;
  const ChildScript script_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_;
  std::uint32_t exit_code_ = 0;
  std::size_t offset_ = 0;
};

namespace {

class ScriptedPipe final : public platform::OutputPipe {
 public:
  explicit ScriptedPipe(std::shared_ptr<ScriptedLauncher::Child> child)
      : child_(std::move(child)) {}
  platform::ReadResult Read(std::span<char> buffer, std::chrono::milliseconds timeout) override {
    return child_->Read(buffer, timeout);
  }

 private:
  std::shared_ptr<ScriptedLauncher::Child> child_;
};

class EmptyPipe final : public platform::OutputPipe {
 public:
  explicit EmptyPipe(std::shared_ptr<ScriptedLauncher::Child> child) : child_(std::move(child)) {}
  platform::ReadResult Read(std::span<char>, std::chrono::milliseconds timeout) override {
    return child_->WaitEnded(timeout)
               ? platform::ReadResult{platform::ReadResult::Status::kEnd, 0}
               : platform::ReadResult{platform::ReadResult::Status::kTimeout, 0};
  }

 private:
  std::shared_ptr<ScriptedLauncher::Child> child_;
};

class ScriptedProcess final : public platform::Process {
 public:
  ScriptedProcess(std::shared_ptr<ScriptedLauncher::Child> child, bool capture)
      : child_(std::move(child)), capture_(capture) {}
  std::uint32_t Id() const override { return 4242; }
  bool WaitForExit(std::chrono::milliseconds timeout) override {
    return child_->WaitEnded(timeout);
  }
  bool IsRunning() override { return child_->Running(); }
  std::optional<std::uint32_t> ExitCode() override { return child_->ExitCode(); }
  bool Terminate(std::uint32_t code) override {
    // Terminating an ended child returns false and leaves its exit code alone.
    if (!child_->Running()) return false;
    child_->End(code);
    return true;
  }
  std::unique_ptr<platform::OutputPipe> TakeStdout() override {
    // Each pipe can be taken once, and neither can be taken when the request asked for no capture.
    if (!capture_ || stdout_taken_) return nullptr;
    stdout_taken_ = true;
    return std::make_unique<ScriptedPipe>(child_);
  }
  std::unique_ptr<platform::OutputPipe> TakeStderr() override {
    if (!capture_ || stderr_taken_) return nullptr;
    stderr_taken_ = true;
    return std::make_unique<EmptyPipe>(child_);
  }
  std::unique_ptr<platform::InputPipe> TakeStdin() override { return nullptr; }

 private:
  std::shared_ptr<ScriptedLauncher::Child> child_;
  bool capture_;
  bool stdout_taken_ = false;
  bool stderr_taken_ = false;
};

}  // namespace

platform::LaunchOutcome ScriptedLauncher::Launch(const platform::LaunchRequest& request) {
  // The chooser runs outside mutex_, so it may call Launched or Requests without deadlocking on
  // this non-recursive mutex.
  ChildScript script = chooser_(request.command_line);
  auto child = std::make_shared<Child>(request.command_line, std::move(script));
  {
    std::lock_guard lock(mutex_);
    launched_.push_back(request.command_line);
    requests_.push_back(request);
    children_.push_back(child);
  }
  return {
      std::make_unique<ScriptedProcess>(child, request.capture != platform::OutputCapture::kNone),
      0};
}

std::vector<std::string> ScriptedLauncher::Launched() const {
  std::lock_guard lock(mutex_);
  return launched_;
}

void ScriptedLauncher::Crash(const std::string& text) {
  // Copies the list under the lock and ends the matches outside it, so End's locking and notify
  // never happen while mutex_ is held. Matching is a plain substring search, and End ignores
  // children that have already ended.
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(mutex_);
    children = children_;
  }
  for (const auto& child : children) {
    if (child->command_line().find(text) != std::string::npos) child->End(1);
  }
}

std::vector<platform::LaunchRequest> ScriptedLauncher::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Each Child's lock is taken here while mutex_ is held, with the launcher's lock always outside.
int ScriptedLauncher::Running() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(children_.begin(), children_.end(),
                    [](const std::shared_ptr<Child>& child) { return child->Running(); }));
}

}  // namespace corvane::testing
