#include "corvane/platform/console.h"

namespace corvane::platform {

// POSIX streams never translate line ends.
void UseBinaryStandardOutput() {}

}  // namespace corvane::platform
