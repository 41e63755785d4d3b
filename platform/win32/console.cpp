#include "corvane/platform/console.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace corvane::platform {

void UseBinaryStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace corvane::platform
