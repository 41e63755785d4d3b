#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

// Where a child's standard output and standard error go.
enum class OutputCapture {
  kNone,        // no pipes; the child writes nowhere visible
  kStdoutOnly,  // standard output into a pipe, standard error discarded
  kSeparate,    // one pipe each
  kMerged,      // both into one pipe (read through the stdout end)
};

struct LaunchRequest {
  LaunchRequest() = default;
  LaunchRequest(std::string line, OutputCapture output = OutputCapture::kNone,
                bool input_pipe = false)
      : command_line(std::move(line)), capture(output), stdin_pipe(input_pipe) {}

  // Windows command-line text, UTF-8. The first word names the program.
  std::string command_line;
  OutputCapture capture = OutputCapture::kNone;
  // Standard input from a pipe the parent writes (TakeStdin); otherwise the null device.
  bool stdin_pipe = false;
  // The child's working directory (UTF-8); empty for the caller's.
  std::string working_directory;
  // Variables set for this child only, over a copy of the caller's environment (names and
  // values UTF-8). The caller's own environment is never changed, so launches from several
  // threads cannot hand each other their values.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child ends when this process ends, however it ends (killed from outside included), so
  // that it never outlives the program that watches it. Windows: the child runs inside a job
  // object that ends its members when the last handle to the job closes; POSIX: the child is
  // killed when the launching process dies. Its own children go with it on Windows; on POSIX
  // only a child that asks for the same itself does.
  bool ends_with_parent = false;
  // The child runs with less than this process's rights. Windows: a restricted version of this
  // process's token, with every privilege but change-notify removed and the Administrators
  // group usable only to deny access. POSIX: the child and its descendants can gain no
  // privilege through a set-user-ID or file-capability program.
  bool restricted_rights = false;
};

struct ReadResult {
  enum class Status { kData, kEnd, kTimeout, kError };
  Status status = Status::kError;
  std::size_t size = 0;  // bytes stored, with kData
};

// The read end of a child's output pipe.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Waits at most `timeout` for bytes; kEnd once every writer has closed the pipe.
  virtual ReadResult Read(std::span<char> buffer, std::chrono::milliseconds timeout) = 0;
};

// The write end of a child's standard input. Destroying it closes the pipe: the child reads
// the end of its input.
class InputPipe {
 public:
  virtual ~InputPipe() = default;
  // Writes all of `data`; false when the child has gone or the pipe broke.
  virtual bool Write(std::string_view data) = 0;
};

// A started child. Destroying the object closes what the parent holds of it; it never ends
// the child.
class Process {
 public:
  virtual ~Process() = default;
  virtual std::uint32_t Id() const = 0;
  // True once the child has ended; waits at most `timeout`.
  virtual bool WaitForExit(std::chrono::milliseconds timeout) = 0;
  virtual bool IsRunning() = 0;
  // Set once the child has ended and its end was observed by WaitForExit or IsRunning.
  virtual std::optional<std::uint32_t> ExitCode() = 0;
  // Ends the child at once. False when it could not be ended (it may have ended already).
  virtual bool Terminate(std::uint32_t exit_code) = 0;
  // Hands over the read ends of the output pipes (null when not captured or already taken).
  virtual std::unique_ptr<OutputPipe> TakeStdout() = 0;
  virtual std::unique_ptr<OutputPipe> TakeStderr() = 0;
  // Hands over the write end of standard input (null unless requested, or already taken).
  virtual std::unique_ptr<InputPipe> TakeStdin() = 0;
};

struct LaunchOutcome {
  std::unique_ptr<Process> process;  // null when the launch failed
  std::uint32_t system_error = 0;    // the operating system's error number on failure
};

// Starts children hidden (no console window), with handle inheritance limited to the pipes
// the child is meant to have.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual LaunchOutcome Launch(const LaunchRequest& request) = 0;
};

}  // namespace corvane::platform
