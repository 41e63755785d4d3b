#pragma once

#include <string_view>

namespace corvane::plugin {

// One diagnostic line to standard output, the debugger output and the tunnel log.
void LogMessage(std::string_view text);

}  // namespace corvane::plugin
