#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

// The configuration without the members that name a file for the core to write: "access" and
// "error" of the root "log" object (the core then logs to its standard streams), except the
// values "none" and "" that name no file, and every "masterKeyLog" member (TLS and REALITY
// settings write their session keys there). Every other byte is kept. Keys are compared as the
// core's JSON reader compares them: after their escapes are decoded, and without regard to
// case. Nullopt when the text cannot be read safely: unbalanced, ending inside a string, or with
// a comment outside strings (the core's reader skips comments, which this scan does not read).
std::optional<std::string> WithoutCoreWrittenFiles(std::string_view configuration);

}  // namespace corvane::config
