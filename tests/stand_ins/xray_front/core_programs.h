#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the front needs of the operating system to run the core's programs (v2ray, v2ctl). One
// implementation per system: core_programs_posix.cpp, core_programs_win32.cpp.
namespace corvane::xray_front {

// Exit code for a program that cannot be found or started, as a shell reports it.
constexpr int kExitNotStarted = 127;

// The full path of the core's program `name` ("v2ray", "v2ctl"): next to the front first, then
// (POSIX) on the search path. Nothing when it is nowhere.
std::optional<std::string> FindCoreProgram(std::string_view name);

// The folder the front's own executable lies in (UTF-8).
std::string OwnFolder();

// This process's environment variable `name` (UTF-8), nothing when unset; setting it passes it
// to every program the front runs.
std::optional<std::string> Variable(const std::string& name);
void SetVariable(const std::string& name, const std::string& value);

// Runs `program` with `arguments` as the core: on the front's own standard output and error,
// ended together with the front, its exit code the front's. `standard_input`, when given, is
// what the program reads on standard input (from a file that is gone once the program is).
// POSIX replaces the front with the program, so that the caller's process id is the core's;
// Windows keeps the front waiting in between. Returns only when the program could not be run
// (POSIX) or once it has ended.
int RunAsCore(const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::string>& standard_input);

struct CapturedRun {
  int exit_code = kExitNotStarted;
  std::string output;  // its standard output; its standard error goes to the front's
};

// Runs `program` to its end, at most `bound` (then it is ended and counts as failed).
CapturedRun RunCapturingOutput(const std::string& program,
                               const std::vector<std::string>& arguments,
                               std::chrono::milliseconds bound);

// Writes `text` unchanged (no line-ending translation) to standard output or error.
void WriteOut(std::string_view text);
void WriteError(std::string_view text);

}  // namespace corvane::xray_front
