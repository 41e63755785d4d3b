/*
 * Prepares configuration text for the core and checks it first: BlankComments overwrites comments
 * with spaces in place, and IsJsonObjectText runs a SyntaxCheck over the result. SyntaxCheck walks
 * the text with one cursor and a stack of open brackets instead of recursive calls. Value reads a
 * scalar or opens a container, Run reads each pending first value, and Continue takes a comma and
 * the next member, or a close. The first failure writes a message with the byte offset into `why`
 * and stops the walk.
 */
#include "config_syntax.h"

#include <cstddef>
#include <vector>

namespace corvane::xray_front {
namespace {

// Only the four whitespace characters JSON allows; others such as form feed are not skipped.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads one JSON text without recursion, so that deep nesting costs memory, not stack.
class SyntaxCheck {
 public:
  // Only a view is held, so the text must outlive the check.
  explicit SyntaxCheck(std::string_view text) : text_(text) {}

  bool Run(std::string& why) {
    SkipSpaces();
    if (At() != '{') return Fail("the text does not start with an object", why);
    if (!Value(why)) return false;
    for (;;) {
      SkipSpaces();
      // Success needs both the end of the text and no open container; an end with containers still
      // open reaches Continue or Value, which then fail on '\0'.
      if (at_ >= text_.size() && open_.empty()) return true;
      if (open_.empty()) return Fail("text after the object", why);
      // A container just opened by Value has its first value read here; for an object its key was
      // already taken in Value.
      if (first_pending_) {
        first_pending_ = false;
        if (!Value(why)) return false;
      } else if (!Continue(why)) {
        return false;
      }
    }
  }

 private:
  // Returning '\0' past the end lets callers compare characters without bounds checks.
  char At() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void SkipSpaces() {
    while (at_ < text_.size() && IsJsonSpace(text_[at_])) ++at_;
  }
  bool Fail(const char* what, std::string& why) const {
    // at_ is where the fault was found, as in "expected a colon at byte 12".
    why = std::string(what) + " at byte " + std::to_string(at_);
    return false;
  }

  // After a value inside an open object or array: a comma and the next member or element, or
  // the close.
  bool Continue(std::string& why) {
    const char container = open_.back();
    const char close = container == '{' ? '}' : ']';
    // A close pops the innermost container; after a comma an object needs a key before its value.
    if (At() == close) {
      open_.pop_back();
      ++at_;
      return true;
    }
    if (At() != ',') return Fail("expected a comma or a close", why);
    ++at_;
    SkipSpaces();
    if (container == '{' && !Key(why)) return false;
    return Value(why);
  }

  bool Key(std::string& why) {
    if (At() != '"') return Fail("expected a member name", why);
    if (!String(why)) return false;
    SkipSpaces();
    if (At() != ':') return Fail("expected a colon", why);
    ++at_;
    return true;
  }

  // One value. An object or array is only opened here: its first value is read by the next
  // step of Run, its others through Continue.
  bool Value(std::string& why) {
    SkipSpaces();
    const char c = At();
    if (c == '{' || c == '[') {
      // The bracket is pushed before the first value is known, so an empty container is popped at
      // once and first_pending_ stays unset.
      open_.push_back(c);
      ++at_;
      SkipSpaces();
      const char close = c == '{' ? '}' : ']';
      if (At() == close) {
        open_.pop_back();
        ++at_;
        return true;
      }
      first_pending_ = true;
      // For an object the first key is read now, so the next step of Run sees only its value; an
      // array's first element needs no key.
      return c == '[' || Key(why);
    }
    if (c == '"') return String(why);
    if (c == '-' || IsDigit(c)) return Number(why);
    // Literals are matched by prefix only: "trueish" passes as "true", and the leftover "ish" then
    // fails in Continue as a missing comma.
    for (const std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return Fail(at_ < text_.size() ? "expected a value" : "the text ends early", why);
  }

  bool String(std::string& why) {
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      // Unsigned, so bytes of UTF-8 sequences, 0x80 and above, are not taken for control
      // characters.
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fail("a control character inside a string", why);
      if (c == '\\') {
        const char escaped = at_ + 1 < text_.size() ? text_[at_ + 1] : '\0';
        if (escaped == 'u') {
          for (std::size_t k = 2; k < 6; ++k) {
            if (at_ + k >= text_.size() || !IsHexDigit(text_[at_ + k])) {
              return Fail("a bad \\u escape", why);
            }
          }
          at_ += 6;
          continue;
        }
        // A backslash as the very last byte reads as '\0' and is refused here.
        if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos ||
            escaped == '\0') {
          return Fail("a bad escape", why);
        }
        at_ += 2;
        continue;
      }
      ++at_;
    }
    return Fail("the text ends inside a string", why);
  }

  bool Digits() {
    const std::size_t from = at_;
    while (IsDigit(At())) ++at_;
    return at_ > from;
  }

  bool Number(std::string& why) {
    if (At() == '-') ++at_;
    // A leading zero stands alone: "012" reads as 0, and the '1' then fails in Continue as a
    // missing comma.
    if (At() == '0') {
      ++at_;
    } else if (!Digits()) {
      return Fail("a bad number", why);
    }
    if (At() == '.') {
      ++at_;
      if (!Digits()) return Fail("a bad number", why);
    }
    if (At() == 'e' || At() == 'E') {
      ++at_;
      if (At() == '+' || At() == '-') ++at_;
      if (!Digits()) return Fail("a bad number", why);
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<char> open_;  // the objects and arrays around the current position
  // Set once a container has been opened with content, so Run reads a value instead of expecting a
  // comma.
  bool first_pending_ = false;
};

}  // namespace

std::string BlankComments(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      ++i;
      while (i < out.size() && out[i] != '"') i += out[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < out.size() && out[i + 1] == '/')) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const std::size_t end = out.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else {
      ++i;
    }
  }
  return out;
}

bool IsJsonObjectText(std::string_view text, std::string& why) {
  return SyntaxCheck(text).Run(why);
}

}  // namespace corvane::xray_front
