/*
 * Reads typed values from a method call's argument map; a missing key or a value of another type
 * yields absent or false, never an exception.
 */
#include "method_arguments.h"

namespace corvane::plugin {

using flutter::EncodableMap;
using flutter::EncodableValue;

const EncodableMap* ArgumentMap(const EncodableValue* arguments) {
  return arguments ? std::get_if<EncodableMap>(arguments) : nullptr;
}

std::optional<std::string> StringArgument(const EncodableMap& arguments, const char* key) {
  const auto found = arguments.find(EncodableValue(key));
  if (found == arguments.end()) return std::nullopt;
  // get_if gives null for another alternative, so a number under the key yields nullopt.
  const auto* text = std::get_if<std::string>(&found->second);
  if (!text) return std::nullopt;
  return *text;
}

bool FlagArgument(const EncodableMap& arguments, const char* key) {
  const auto found = arguments.find(EncodableValue(key));
  if (found == arguments.end()) return false;
  const auto* flag = std::get_if<bool>(&found->second);
  return flag && *flag;
}

}  // namespace corvane::plugin
