#pragma once

#include <flutter/encodable_value.h>

#include <optional>
#include <string>

namespace corvane::plugin {

// A call's arguments when they are present and hold a map.
const flutter::EncodableMap* ArgumentMap(const flutter::EncodableValue* arguments);

// The text under `key`: absent when the key is missing or holds anything but a string (a caller
// that sends a number where text belongs gets the method's own rejection, not a crash).
std::optional<std::string> StringArgument(const flutter::EncodableMap& arguments, const char* key);

// True only when `key` holds the bool true.
bool FlagArgument(const flutter::EncodableMap& arguments, const char* key);

}  // namespace corvane::plugin
