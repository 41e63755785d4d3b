#include <new>
#include <string>
#include <string_view>

#include "corvane/platform/command_runner.h"

namespace corvane::platform {

// /C runs the line and ends the interpreter, so the child's exit code is the command's.
std::string InterpreterCommandLine(std::string_view command_line) {
  try {
    std::string line = "cmd.exe /C ";
    line.append(command_line);
    return line;
  } catch (const std::bad_alloc&) {
    // An empty line is refused by the launcher, so the failure surfaces there.
    return std::string();
  }
}

}  // namespace corvane::platform
