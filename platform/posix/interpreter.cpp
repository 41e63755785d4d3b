/*
 * Hands a command line to /bin/sh -c as one argument, quoted Windows-style.
 */
#include "corvane/platform/command_line.h"
#include "corvane/platform/command_runner.h"

namespace corvane::platform {

std::string InterpreterCommandLine(std::string_view command_line) {
  return "/bin/sh -c " + QuoteWindowsArgument(command_line);
}

}  // namespace corvane::platform
