#pragma once

#include <string>

namespace corvane::testing {

// An endpoint name no other test uses: a pipe name on Windows, a socket path elsewhere.
std::string UniqueIpcEndpoint();

}  // namespace corvane::testing
