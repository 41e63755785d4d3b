/*
 * Locates positions in JSON text by scanning bytes, without building a document tree. Every
 * function works on indices into the caller's string_view and answers with indices, spans or raw
 * key views that point into that same text. SkipJsonString is the shared building block: every
 * other scan calls it so that brackets, commas and quotes inside strings are ignored. Results stop
 * at the first malformation: some functions give up entirely, while others return only what they
 * found before it.
 */
#include "corvane/engine/config/json_text.h"

namespace corvane::config {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool IsOpen(char c) { return c == '{' || c == '['; }
bool IsClose(char c) { return c == '}' || c == ']'; }

std::size_t SkipSpaces(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return i;
}

}  // namespace

// `quote` must index an opening quote. The result is the index just past the closing quote, or
// kNone. For the text "a\"b", the quote at index 3 has one backslash before it, so the scan goes
// on to the quote at index 5 and returns 6.
std::size_t SkipJsonString(std::string_view text, std::size_t quote) {
  std::size_t from = quote + 1;
  for (;;) {
    const std::size_t close = text.find('"', from);
    if (close == kNone) return kNone;
    // The quote is escaped when an odd number of backslashes stands right before it.
    std::size_t backslashes = 0;
    while (close - backslashes > quote + 1 && text[close - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return close + 1;
    from = close + 1;
  }
}

// Returns the index of the bracket that closes the one at `open`. Braces and brackets share one
// depth counter, and their kinds are not checked against each other.
std::optional<std::size_t> MatchingClose(std::string_view text, std::size_t open) {
  if (open >= text.size() || !IsOpen(text[open])) return std::nullopt;
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t after = SkipJsonString(text, i);
      if (after == kNone) return std::nullopt;
      i = after - 1;
    } else if (IsOpen(c)) {
      ++depth;
    } else if (IsClose(c)) {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

// Considers only members of the root object, compares key names raw without decoding escapes, and
// returns the first matching member whose value is an array, as the span from "[" to its "]". An
// empty root object, or a match on a member with a non-array value, gives nullopt. A missing key
// also gives nullopt, because the last member has no comma after it.
std::optional<TextSpan> TopLevelArray(std::string_view text, std::string_view key) {
  // The root object is the first "{" that is not inside a string.
  std::size_t i = SkipSpaces(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    i = SkipSpaces(text, i);
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    const std::size_t key_end = SkipJsonString(text, i);
    if (key_end == kNone) return std::nullopt;
    const std::string_view name = text.substr(i + 1, key_end - i - 2);
    i = SkipSpaces(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = SkipSpaces(text, i + 1);
    if (i >= text.size()) return std::nullopt;
    if (IsOpen(text[i])) {
      const std::optional<std::size_t> close = MatchingClose(text, i);
      if (!close) return std::nullopt;
      if (name == key && text[i] == '[') return TextSpan{i, *close};
      i = *close + 1;
    } else if (text[i] == '"') {
      i = SkipJsonString(text, i);
      if (i == kNone) return std::nullopt;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '}') ++i;
    }
    i = SkipSpaces(text, i);
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    ++i;
  }
}

// `key` views the raw text between the key's quotes, and value_end is one past the value. Scalar
// values also end at white space. On malformed text, the members read so far are returned.
std::vector<JsonMember> ObjectMembers(std::string_view text, std::size_t open) {
  std::vector<JsonMember> members;
  if (open >= text.size() || text[open] != '{') return members;
  std::size_t i = open + 1;
  for (;;) {
    i = SkipSpaces(text, i);
    if (i >= text.size() || text[i] != '"') return members;
    const std::size_t key_end = SkipJsonString(text, i);
    if (key_end == kNone) return members;
    JsonMember member{text.substr(i + 1, key_end - i - 2), 0, 0};
    i = SkipSpaces(text, key_end);
    if (i >= text.size() || text[i] != ':') return members;
    i = SkipSpaces(text, i + 1);
    if (i >= text.size()) return members;
    member.value_begin = i;
    if (IsOpen(text[i])) {
      const std::optional<std::size_t> close = MatchingClose(text, i);
      if (!close) return members;
      i = *close + 1;
    } else if (text[i] == '"') {
      i = SkipJsonString(text, i);
      if (i == kNone) return members;
    } else {
      while (i < text.size() && text[i] != ',' && !IsClose(text[i]) && text[i] != ' ' &&
             text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
        ++i;
      }
    }
    member.value_end = i;
    members.push_back(member);
    i = SkipSpaces(text, i);
    if (i >= text.size() || text[i] != ',') return members;
    ++i;
  }
}

// Lists only objects that stand directly in the array. Nested arrays are skipped whole, so objects
// inside them are not listed.
std::vector<TextSpan> ObjectElements(std::string_view text, const TextSpan& array) {
  std::vector<TextSpan> objects;
  for (std::size_t i = array.open + 1; i < array.close; ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t after = SkipJsonString(text, i);
      if (after == kNone) break;
      i = after - 1;
    } else if (IsOpen(c)) {
      const std::optional<std::size_t> close = MatchingClose(text, i);
      if (!close || *close > array.close) break;
      if (c == '{') objects.push_back(TextSpan{i, *close});
      i = *close;
    }
  }
  return objects;
}

// Only the totals of each bracket kind are checked, so interleaved text such as "{[}]" still
// passes. A backslash outside a string skips the character after it.
bool IsBalancedJson(std::string_view text) {
  long braces = 0;
  long brackets = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      // Strings make up most of a large configuration; the closing quote is found by memchr.
      const std::size_t after = SkipJsonString(text, i);
      if (after == kNone) return false;
      i = after - 1;
    } else {
      if (c == '{') ++braces;
      if (c == '}') --braces;
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (braces < 0 || brackets < 0) return false;
    }
  }
  return braces == 0 && brackets == 0;
}

}  // namespace corvane::config
