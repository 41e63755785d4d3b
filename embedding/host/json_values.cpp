/*
 * Converts between JSON text and flutter::EncodableValue for the host's scripts and output lines.
 * Parser is a recursive-descent reader over a string_view with one cursor, position_; each method
 * consumes the text it recognises and reports failure as a JsonError carrying the cursor's offset.
 * In the other direction, AppendJson visits the value's variant and appends to one growing string.
 * Strings go to AppendJsonString, which checks bytes above 0x7F with Utf8SequenceLength, and
 * doubles go to AppendDouble. AppendErrorMembers reuses these writers for the members of an error
 * envelope.
 */
#include "json_values.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "corvane/embedding/standard_codec.h"

namespace corvane::flutter_host {

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Only a view of the text is kept, so the text must outlive the parser. Every method starts at
// position_ and leaves it just past what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Parses one value at depth 0 and then allows only white space, so " [1] x" fails at the offset
  // of the x.
  EncodableValue Document() {
    EncodableValue value = Value(0);
    SkipSpace();
    if (position_ != text_.size()) {
      Fail("unexpected text after the value");
    }
    return value;
  }

 private:
  // The offset is wherever position_ stands at the moment of failure, so the reason reads like
  // "expected ':' at offset 5".
  [[noreturn]] void Fail(const std::string& reason) const {
    throw JsonError(reason + " at offset " + std::to_string(position_));
  }

  void SkipSpace() {
    while (position_ < text_.size() && (text_[position_] == ' ' || text_[position_] == '\t' ||
                                        text_[position_] == '\n' || text_[position_] == '\r')) {
      ++position_;
    }
  }

  // Matches a prefix only, so "truex" consumes "true" and the leftover x fails in the caller. Near
  // the end of the text, substr clamps to a shorter view, which never equals the word.
  bool Consume(std::string_view word) {
    if (text_.substr(position_, word.size()) == word) {
      position_ += word.size();
      return true;
    }
    return false;
  }

  void Expect(char c) {
    SkipSpace();
    if (position_ >= text_.size() || text_[position_] != c) {
      Fail(std::string("expected '") + c + "'");
    }
    ++position_;
  }

  // Depth counts enclosing containers. The top-level container is at depth 0, so with a limit of
  // 128 the 129th nested one is refused. Text that starts with none of {, [, ", true, false or
  // null is tried as a number, so a stray word fails there with "expected a value".
  EncodableValue Value(std::size_t depth) {
    SkipSpace();
    if (position_ >= text_.size()) {
      Fail("expected a value");
    }
    const char c = text_[position_];
    if (c == '{' || c == '[') {
      if (depth >= embedding::kMaxNestingDepth) {
        Fail("arrays and objects nested too deeply");
      }
      return c == '{' ? Object(depth) : Array(depth);
    }
    if (c == '"') {
      return EncodableValue(String());
    }
    if (Consume("true")) {
      return EncodableValue(true);
    }
    if (Consume("false")) {
      return EncodableValue(false);
    }
    if (Consume("null")) {
      return EncodableValue();
    }
    return Number();
  }

  // Entered on '{'. With insert_or_assign a repeated key keeps its last value, so {"a":1,"a":2}
  // gives a = 2. A trailing comma, as in {"a":1,}, fails with "expected a member name".
  EncodableValue Object(std::size_t depth) {
    ++position_;
    EncodableMap map;
    SkipSpace();
    if (position_ < text_.size() && text_[position_] == '}') {
      ++position_;
      return EncodableValue(std::move(map));
    }
    for (;;) {
      SkipSpace();
      if (position_ >= text_.size() || text_[position_] != '"') {
        Fail("expected a member name");
      }
      std::string key = String();
      Expect(':');
      map.insert_or_assign(EncodableValue(std::move(key)), Value(depth + 1));
      SkipSpace();
      if (position_ < text_.size() && text_[position_] == ',') {
        ++position_;
        continue;
      }
      Expect('}');
      return EncodableValue(std::move(map));
    }
  }

  // Entered on '['. A trailing comma, as in [1,], sends the closing bracket to Value, which fails
  // with "expected a value".
  EncodableValue Array(std::size_t depth) {
    ++position_;
    EncodableList list;
    SkipSpace();
    if (position_ < text_.size() && text_[position_] == ']') {
      ++position_;
      return EncodableValue(std::move(list));
    }
    for (;;) {
      list.push_back(Value(depth + 1));
      SkipSpace();
      if (position_ < text_.size() && text_[position_] == ',') {
        ++position_;
        continue;
      }
      Expect(']');
      return EncodableValue(std::move(list));
    }
  }

  // Reads exactly four hex digits of either case and leaves the cursor after them. Fewer than four
  // characters left is reported as truncated rather than read past the end.
  unsigned Hex4() {
    if (text_.size() - position_ < 4) {
      Fail("truncated \\u escape");
    }
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[position_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        Fail("bad \\u escape");
      }
    }
    return value;
  }

  // Code points reaching here are at most 0x10FFFF, so four bytes always suffice. For example,
  // 0xE9 becomes 0xC0|3 = C3 followed by 0x80|0x29 = A9.
  static void AppendUtf8(std::string& out, unsigned code_point) {
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out += static_cast<char>(0xC0 | (code_point >> 6));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out += static_cast<char>(0xE0 | (code_point >> 12));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code_point >> 18));
      out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }

  // Entered on the opening quote, and returns the decoded bytes. Raw bytes above 0x7F are copied
  // unchecked.
  std::string String() {
    ++position_;  // the opening quote
    std::string out;
    for (;;) {
      if (position_ >= text_.size()) {
        Fail("unterminated string");
      }
      const char c = text_[position_++];
      if (c == '"') {
        return out;
      }
      // JSON allows no raw control characters in strings, not even a raw line break; they must
      // arrive escaped.
      if (static_cast<unsigned char>(c) < 0x20) {
        Fail("control character in a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (position_ >= text_.size()) {
        Fail("unterminated string");
      }
      const char escape = text_[position_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code_point = Hex4();
          if (code_point >= 0xD800 && code_point < 0xDC00) {
            if (!Consume("\\u")) {
              Fail("unpaired surrogate");
            }
            const unsigned low = Hex4();
            if (low < 0xDC00 || low >= 0xE000) {
              Fail("unpaired surrogate");
            }
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
          } else if (code_point >= 0xDC00 && code_point < 0xE000) {
            Fail("unpaired surrogate");
          }
          AppendUtf8(out, code_point);
          break;
        }
        default:
          Fail("bad escape");
      }
    }
  }

  // Checks the JSON number grammar by hand before calling from_chars, which would accept forms
  // JSON forbids. Leading zeros ("012") are refused, and digits are required after '.' and in the
  // exponent. The type is then chosen from the shape of the text.
  EncodableValue Number() {
    const std::size_t start = position_;
    auto digits = [this] {
      const std::size_t first = position_;
      while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') {
        ++position_;
      }
      return position_ - first;
    };
    if (position_ < text_.size() && text_[position_] == '-') {
      ++position_;
    }
    const std::size_t integer_start = position_;
    const std::size_t integer_digits = digits();
    if (integer_digits == 0 || (integer_digits > 1 && text_[integer_start] == '0')) {
      // Moves the cursor back so the reported offset is the start of the token rather than the
      // point where the digits ran out.
      position_ = start;
      Fail("expected a value");
    }
    bool fractional = false;
    if (position_ < text_.size() && text_[position_] == '.') {
      ++position_;
      fractional = true;
      if (digits() == 0) {
        Fail("expected digits after the decimal point");
      }
    }
    if (position_ < text_.size() && (text_[position_] == 'e' || text_[position_] == 'E')) {
      ++position_;
      fractional = true;
      if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) {
        ++position_;
      }
      if (digits() == 0) {
        Fail("expected digits in the exponent");
      }
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + position_;
    // Any fraction or exponent gives a double even when the value is whole, so 1e2 reads as 100.0.
    // A value beyond double's range, such as 1e400, makes from_chars report an error.
    if (fractional) {
      double value = 0;
      const auto [end, error] = std::from_chars(first, last, value);
      if (error != std::errc() || end != last) {
        Fail("number out of range");
      }
      return EncodableValue(value);
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) {
      Fail("integer out of the 64-bit range");
    }
    // Integers take the narrowest type: 2147483647 becomes int32 and 2147483648 becomes int64.
    // 9223372036854775808 already failed above.
    if (value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max()) {
      return EncodableValue(static_cast<int32_t>(value));
    }
    return EncodableValue(value);
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
  // Callers pass a non-empty view whose first byte is at least 0x80.
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned code_point = 0;
  // Leads C0 and C1 could only start overlong two-byte forms, so they are refused here.
  // Continuation bytes 80 to BF and leads F5 and above also return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // E0 80 80 decodes to 0 and is overlong, ED A0 80 decodes to the surrogate 0xD800, and F4 90 80
  // 80 decodes to 0x110000, which is above the Unicode range. All three give 0.
  const bool overlong =
      (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
  const bool surrogate = code_point >= 0xD800 && code_point < 0xE000;
  if (overlong || surrogate || code_point > 0x10FFFF) {
    return 0;
  }
  return length;
}

// For doubles, std::to_chars with no format argument writes the shortest text that reads back to
// the same value.
template <typename Number>
void AppendNumber(std::string& out, Number value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  (void)error;  // the buffer fits every value of these types
  out.append(buffer, end);
}

// Keeps doubles readable as doubles: 1.0 is written "1" by to_chars and gets ".0" appended, while
// 1e+20 already has an 'e' and stays as it is.
void AppendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    return;
  }
  const std::size_t start = out.size();
  AppendNumber(out, value);
  if (out.find_first_of(".e", start) == std::string::npos) {
    out += ".0";
  }
}

void AppendJson(std::string& out, const EncodableValue& value);

// Typed lists come out as plain arrays, so ParseJson reads them back as generic lists. Float
// elements pass through AppendDouble, so 2.0f is written as 2.0.
template <typename Element>
void AppendNumbers(std::string& out, const std::vector<Element>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    if constexpr (std::is_floating_point_v<Element>) {
      AppendDouble(out, static_cast<double>(list[i]));
    } else {
      AppendNumber(out, list[i]);
    }
  }
  out += ']';
}

// The value is cast to its std::variant base so that std::visit works on the variant type itself.
void AppendJson(std::string& out, const EncodableValue& value) {
  std::visit(
      [&out](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<Held, bool>) {
          out += held ? "true" : "false";
        } else if constexpr (std::is_same_v<Held, int32_t> || std::is_same_v<Held, int64_t>) {
          AppendNumber(out, held);
        } else if constexpr (std::is_same_v<Held, double>) {
          AppendDouble(out, held);
        } else if constexpr (std::is_same_v<Held, std::string>) {
          AppendJsonString(out, held);
        } else if constexpr (std::is_same_v<Held, EncodableList>) {
          out += '[';
          for (std::size_t i = 0; i < held.size(); ++i) {
            if (i > 0) {
              out += ',';
            }
            AppendJson(out, held[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<Held, EncodableMap>) {
          out += '{';
          bool first = true;
          for (const auto& [key, element] : held) {
            if (!first) {
              out += ',';
            }
            first = false;
            // Members follow the map's iteration order. A key that is not a string is written as
            // its own JSON text in quotes, so the key 1 becomes "1" and the key [1] becomes "[1]".
            if (const auto* text = std::get_if<std::string>(&key)) {
              AppendJsonString(out, *text);
            } else {
              AppendJsonString(out, ToJson(key));
            }
            out += ':';
            AppendJson(out, element);
          }
          out += '}';
        } else if constexpr (std::is_same_v<Held, flutter::CustomEncodableValue>) {
          // Never decoded from a message, and with nothing in it JSON could show.
          throw JsonError("a custom value has no JSON form");
        } else {
          // What remains here are the typed numeric lists.
          AppendNumbers(out, held);
        }
      },
      static_cast<const EncodableValue::super&>(value));
}

}  // namespace

// Throws JsonError on the first problem found.
EncodableValue ParseJson(std::string_view text) { return Parser(text).Document(); }

std::string ToJson(const EncodableValue& value) {
  std::string out;
  AppendJson(out, value);
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // An invalid sequence is replaced one byte at a time. For example, "\xC3(" becomes U+FFFD
    // followed by "(", while "\xC3\xA9" is copied unchanged.
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        // These three bytes are U+FFFD in UTF-8.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// The code string is always written. A missing message becomes JSON null, and details goes through
// ToJson, which throws JsonError for a custom value.
void AppendErrorMembers(std::string& out, const embedding::DecodedEnvelope& envelope) {
  out += ",\"code\":";
  AppendJsonString(out, envelope.code);
  out += ",\"message\":";
  if (envelope.message) {
    AppendJsonString(out, *envelope.message);
  } else {
    out += "null";
  }
  out += ",\"details\":" + ToJson(envelope.details);
}

}  // namespace corvane::flutter_host
