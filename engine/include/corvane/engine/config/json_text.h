#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// Structural scans over JSON text that respect strings (a brace or bracket inside a quoted
// value is not structure). Nothing here builds a tree; unbalanced text gives "not found".
namespace corvane::config {

struct TextSpan {
  std::size_t open = 0;   // position of "{" or "["
  std::size_t close = 0;  // position of the matching "}" or "]"
};

// Position just after the string whose opening quote is at `quote` (a backslash escapes the
// next byte), or npos when the text ends inside it.
std::size_t SkipJsonString(std::string_view text, std::size_t quote);

// The closing brace or bracket matching the one at `open`; nullopt when the text ends first.
std::optional<std::size_t> MatchingClose(std::string_view text, std::size_t open);

// The array that is the value of member `key` of the root object, when there is one.
std::optional<TextSpan> TopLevelArray(std::string_view text, std::string_view key);

// One member of an object: its key as written between the quotes (escapes left as they are)
// and where its value's text lies.
struct JsonMember {
  std::string_view key;
  std::size_t value_begin = 0;  // first byte of the value
  std::size_t value_end = 0;    // just after its last byte
};

// The members of the object whose opening brace is at `open`, in order, up to its closing
// brace or to the first member that cannot be read.
std::vector<JsonMember> ObjectMembers(std::string_view text, std::size_t open);

// The elements of the array `array` that are objects, in order.
std::vector<TextSpan> ObjectElements(std::string_view text, const TextSpan& array);

// Braces and brackets balance, each kind on its own count, and the text does not end inside a
// string. A backslash escapes the next byte inside and outside strings. Empty text balances.
bool IsBalancedJson(std::string_view text);

}  // namespace corvane::config
