/*
 * Puts standard output into binary mode and converts a Windows program's wide command-line
 * arguments into UTF-8 strings.
 */
#include "corvane/platform/console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "win32/wide_text.h"

namespace corvane::platform {

// Binary mode stops the C runtime from writing each LF as CR LF.
void UseBinaryStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

std::vector<std::string> Utf8Arguments(int argc, const NativeArgument* const* argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(win32::WideToUtf8(argv[i]));
  return arguments;
}

}  // namespace corvane::platform
