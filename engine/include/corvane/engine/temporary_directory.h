#pragma once

#include <string>

namespace corvane {

// The user's (or the service account's) temporary folder as UTF-8; empty when the system names
// none.
std::string TemporaryDirectory();

}  // namespace corvane
