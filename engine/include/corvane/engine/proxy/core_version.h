#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::proxy {

// The dotted three-part version number that follows "Xray" and white space in the core's
// version output (the first such place), e.g. "1.8.4" from "Xray 1.8.4 (Xray, Penetrates
// Everything.)"; nothing when there is none.
std::optional<std::string> CoreVersionNumber(std::string_view output);

}  // namespace corvane::proxy
