/*
 * Converts between UTF-8 and UTF-16 by hand. Utf8ToWide decodes one code point at a time with
 * DecodeUtf8 and writes one unit or a surrogate pair, refusing the whole input at the first
 * malformed sequence or NUL. WideToUtf8 joins surrogate pairs back into code points and encodes
 * each with AppendUtf8, putting U+FFFD in place of any unpaired surrogate, so its content never
 * makes it fail.
 */
#include "win32/wide_text.h"

#include <cstdint>
#include <new>

namespace corvane::platform::win32 {

// The conversion is written out rather than left to MultiByteToWideChar so that what counts as
// invalid input is decided here, identically on every Windows version and under Wine.
static_assert(sizeof(wchar_t) == 2, "the Win32 backend expects UTF-16 wchar_t");

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one code point starting at `text[index]` and advances `index` past it; false for a
// malformed sequence.
bool DecodeUtf8(std::string_view text, std::size_t& index, char32_t& code_point) {
  // The caller keeps index below text.size(), so reading the lead byte stays in range.
  const auto lead = static_cast<unsigned char>(text[index]);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    code_point = lead;
    index += 1;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
    code_point = lead & 0x07;
  } else {
    return false;  // a stray continuation byte, C0/C1 (always overlong) or F5..FF
  }
  // A sequence cut off by the end of the text fails here, before any continuation byte is read.
  if (text.size() - index < length) return false;
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, which passes
  // the 0x800 minimum.
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[index + i]);
    if (!IsContinuation(byte)) return false;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  // The minimum rejects overlong forms such as E0 80 80, which decodes to 0, below 0x800; F4 90 80
  // 80 decodes to 0x110000 and is rejected as too large.
  if (code_point < minimum || code_point > 0x10FFFF) return false;
  // ED A0 80 decodes to 0xD800, a surrogate, which UTF-8 may not carry.
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
  index += length;
  return true;
}

// Chooses one to four bytes by range; callers pass only values up to 0x10FFFF, with surrogates
// already replaced.
void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

std::optional<std::wstring> Utf8ToWide(std::string_view text) noexcept {
  try {
    std::wstring out;
    out.reserve(text.size());  // never more UTF-16 units than UTF-8 bytes
    std::size_t index = 0;
    while (index < text.size()) {
      char32_t code_point = 0;
      if (!DecodeUtf8(text, index, code_point) || code_point == 0) return std::nullopt;
      // Example: U+1F600 has offset 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
      // 0xDE00.
      if (code_point >= 0x10000) {
        const char32_t offset = code_point - 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (offset >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (offset & 0x3FF)));
      } else {
        out.push_back(static_cast<wchar_t>(code_point));
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string WideToUtf8(std::wstring_view text) noexcept {
  try {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Casting through uint16_t keeps each unit within 0..0xFFFF.
      const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(text[i]));
      char32_t code_point = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate at the end reads 0 as its partner and so becomes U+FFFD; one followed
        // by a unit that is not a low surrogate also becomes U+FFFD, and that unit is then
        // converted on its own.
        const auto next = i + 1 < text.size()
                              ? static_cast<char32_t>(static_cast<std::uint16_t>(text[i + 1]))
                              : char32_t{0};
        if (next >= 0xDC00 && next <= 0xDFFF) {
          // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both units are
          // consumed.
          code_point = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
          ++i;
        } else {
          code_point = kReplacement;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        code_point = kReplacement;
      }
      AppendUtf8(out, code_point);
    }
    return out;
  } catch (const std::bad_alloc&) {
    // Running out of memory gives an empty string, which cannot be told apart from converting
    // empty input.
    return std::string();
  }
}

}  // namespace corvane::platform::win32
