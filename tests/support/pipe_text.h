#pragma once

#include <chrono>
#include <string>

#include "corvane/platform/processes.h"

namespace corvane::testing {

// Everything a child's pipe delivers until its end, or what came within `bound`.
std::string ReadPipeToEnd(platform::OutputPipe& pipe, std::chrono::milliseconds bound);

}  // namespace corvane::testing
