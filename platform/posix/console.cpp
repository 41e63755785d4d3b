#include "corvane/platform/console.h"

namespace corvane::platform {

// POSIX streams never translate line ends.
void UseBinaryStandardOutput() {}

// The bytes as the caller wrote them; file names here are bytes, normally UTF-8.
std::vector<std::string> Utf8Arguments(int argc, const NativeArgument* const* argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace corvane::platform
