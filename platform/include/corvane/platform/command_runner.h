#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/files.h"
#include "corvane/platform/processes.h"

namespace corvane::platform {

struct RunOutcome {
  bool created = false;            // the interpreter process was created
  std::uint32_t system_error = 0;  // why not, when it was not
  // The command's exit code when it ended within the time-out; nullopt when it was still
  // running then, or was only recorded.
  std::optional<std::uint32_t> exit_code;
  bool recorded_only = false;  // a recording runner: nothing was run
};

// Runs command lines through the system's command interpreter without a window.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts the command and waits at most `timeout` for it. A command still running then is
  // left running; what it did is not reported.
  virtual RunOutcome RunHidden(std::string_view command_line,
                               std::chrono::milliseconds timeout) = 0;
  // Runs the command and returns what it wrote to its standard output; nullopt when it could
  // not be started. A command still running after `bound` is ended and its output so far kept.
  virtual std::optional<std::string> CaptureOutput(std::string_view command_line,
                                                   std::chrono::milliseconds bound) = 0;
};

// The interpreter invocation for one command line: "cmd.exe /C <line>" on Windows,
// "/bin/sh -c <line>" on POSIX. Supplied by the platform backend.
std::string InterpreterCommandLine(std::string_view command_line);

// The real runner, on top of a process launcher.
class InterpreterCommandRunner final : public CommandRunner {
 public:
  explicit InterpreterCommandRunner(ProcessLauncher& launcher) : launcher_(launcher) {}
  RunOutcome RunHidden(std::string_view command_line, std::chrono::milliseconds timeout) override;
  std::optional<std::string> CaptureOutput(std::string_view command_line,
                                           std::chrono::milliseconds bound) override;

 private:
  ProcessLauncher& launcher_;
};

// Records command lines instead of running them. The Linux build routes the Windows network
// tools (route, netsh, taskkill, ipconfig) here, so it never changes the host's network; tests
// use it to assert exact command sequences and to script a command's output.
class RecordingCommandRunner final : public CommandRunner {
 public:
  struct Entry {
    std::string command_line;
    std::chrono::milliseconds timeout{0};
    bool captured = false;  // true for CaptureOutput, false for RunHidden
  };

  static constexpr std::size_t kDefaultCapacity = 4096;

  // Keeps at most `capacity` entries, dropping the oldest, so a long-running process does not
  // grow without bound.
  explicit RecordingCommandRunner(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  // Also appends every command line, as it is recorded, to the file `journal_path` (one line
  // each, in one write), so that what the runner stood in for can be seen from outside the
  // process; several processes may append to the same file. When the file cannot be written,
  // the line is still recorded in memory. A missing parent folder is created (one level).
  RecordingCommandRunner(std::size_t capacity, FileSystem& files, std::string journal_path)
      : capacity_(capacity), journal_files_(&files), journal_path_(std::move(journal_path)) {}

  RunOutcome RunHidden(std::string_view command_line, std::chrono::milliseconds timeout) override;
  std::optional<std::string> CaptureOutput(std::string_view command_line,
                                           std::chrono::milliseconds bound) override;

  // Output CaptureOutput returns for exactly this command line; unscripted lines give nullopt.
  void ScriptOutput(std::string command_line, std::string output);
  // Makes RunHidden report a creation failure with this error number (0 restores success).
  void FailCreation(std::uint32_t system_error);

  std::vector<Entry> Entries() const;
  std::vector<std::string> CommandLines() const;
  void Clear();

 private:
  void Record(Entry entry);

  void AppendToJournal(std::string_view command_line);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  FileSystem* journal_files_ = nullptr;  // no journal when null
  std::string journal_path_;
  std::deque<Entry> entries_;
  std::map<std::string, std::string, std::less<>> scripted_;
  std::uint32_t creation_error_ = 0;
};

// The journal a platform's recording runner appends to: the file named by the environment
// variable CORVANE_RECORDED_COMMANDS when it is set and not empty, else `default_path`.
std::string RecordedCommandsJournal(const std::string& default_path);

}  // namespace corvane::platform
