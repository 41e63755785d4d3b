#pragma once

#include <chrono>
#include <string>

#include "corvane/platform/processes.h"

namespace corvane::testing {

// Everything a child's pipe delivers until its end, or what came within `bound`.
std::string ReadPipeToEnd(platform::OutputPipe& pipe, std::chrono::milliseconds bound);

// Runs `request` with its output merged and returns that output once the program has ended
// (each wait within `bound`); "launch failed" when it could not be started.
std::string RunForOutput(platform::LaunchRequest request, std::chrono::milliseconds bound);

}  // namespace corvane::testing
