/*
 * Tests the pair of text converters between UTF-8 and UTF-16: Utf8ToWide gives an optional that is
 * empty when it refuses its input, and WideToUtf8 gives a string. Well-formed cases must convert
 * exactly both ways. Malformed UTF-8 and any NUL must be refused. Unpaired surrogates in UTF-16
 * must turn into replacement characters. Two long inputs check that no part of the text is dropped
 * or left unchecked.
 */
#include "win32/wide_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvane::platform::win32 {
namespace {

using namespace std::string_view_literals;

// One case that is valid in both encodings. The name becomes the gtest parameter name, so it must
// be unique and made of letters, digits and underscores.
struct WellFormed {
  const char* name;
  std::string_view utf8;
  std::wstring_view utf16;
};

class WellFormedText : public ::testing::TestWithParam<WellFormed> {};

// Each direction starts from the expected text, not from the other direction's result, so a fault
// in one conversion cannot be hidden by a matching fault in the other.
TEST_P(WellFormedText, ConvertsBothWays) {
  const WellFormed& c = GetParam();
  const std::optional<std::wstring> wide = Utf8ToWide(c.utf8);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, c.utf16);
  EXPECT_EQ(WideToUtf8(c.utf16), c.utf8);
}

// Each length of UTF-8 sequence, both ends of each range, and code points that need a
// surrogate pair in UTF-16.
INSTANTIATE_TEST_SUITE_P(
    Cases, WellFormedText,
    ::testing::Values(WellFormed{"Empty", ""sv, L""sv},
                      WellFormed{"Ascii", "route print"sv, L"route print"sv},
                      WellFormed{"HighestOneByte", "\x7F"sv, L"\x007F"sv},
                      WellFormed{"LowestTwoBytes", "\xC2\x80"sv, L"\x0080"sv},
                      WellFormed{"Latin", "caf\xC3\xA9"sv, L"caf\x00E9"sv},
                      WellFormed{"HighestTwoBytes", "\xDF\xBF"sv, L"\x07FF"sv},
                      WellFormed{"LowestThreeBytes", "\xE0\xA0\x80"sv, L"\x0800"sv},
                      WellFormed{"Cyrillic", "\xD0\xBF\xD1\x83\xD1\x82\xD1\x8C"sv,
                                 L"\x043F\x0443\x0442\x044C"sv},
                      WellFormed{"Cjk", "\xE8\xB7\xAF\xE5\xBE\x84"sv, L"\x8DEF\x5F84"sv},
                      WellFormed{"BelowSurrogates", "\xED\x9F\xBF"sv, L"\xD7FF"sv},
                      WellFormed{"AboveSurrogates", "\xEE\x80\x80"sv, L"\xE000"sv},
                      WellFormed{"HighestThreeBytes", "\xEF\xBF\xBF"sv, L"\xFFFF"sv},
                      WellFormed{"LowestFourBytes", "\xF0\x90\x80\x80"sv, L"\xD800\xDC00"sv},
                      WellFormed{"Emoji", "a\xF0\x9F\x98\x80z"sv, L"a\xD83D\xDE00z"sv},
                      WellFormed{"HighestCodePoint", "\xF4\x8F\xBF\xBF"sv, L"\xDBFF\xDFFF"sv}),
    [](const ::testing::TestParamInfo<WellFormed>& info) { return std::string(info.param.name); });

// The sv literals carry an explicit length, so the NULs in the first three cases stay inside the
// view; a plain char pointer would end the text at the first NUL and test something else.
struct Refused {
  const char* name;
  std::string_view utf8;
};

class RefusedText : public ::testing::TestWithParam<Refused> {};

// Only the UTF-8 to UTF-16 direction can refuse. A partial conversion counts as a failure here;
// the optional must be empty.
TEST_P(RefusedText, GivesNothing) { EXPECT_FALSE(Utf8ToWide(GetParam().utf8).has_value()); }

// Each case name states the fault its bytes carry. A new case needs a name unique within this
// list, because the name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedText,
    ::testing::Values(Refused{"EmbeddedNul", "cmd\0.exe"sv}, Refused{"OnlyNul", "\0"sv},
                      Refused{"TrailingNul", "route\0"sv}, Refused{"StrayContinuation", "a\x80z"sv},
                      Refused{"TruncatedTwoBytes", "a\xC3"sv},
                      Refused{"TruncatedThreeBytes", "\xE8\xB7"sv},
                      Refused{"TruncatedFourBytes", "\xF0\x9F\x98"sv},
                      Refused{"LeadWithoutContinuation", "\xC3z"sv},
                      Refused{"OverlongSlash", "\xC0\xAF"sv}, Refused{"OverlongNul", "\xC0\x80"sv},
                      Refused{"OverlongThreeBytes", "\xE0\x80\xAF"sv},
                      Refused{"OverlongFourBytes", "\xF0\x80\x80\xAF"sv},
                      Refused{"EncodedHighSurrogate", "\xED\xA0\x80"sv},
                      Refused{"EncodedLowSurrogate", "\xED\xBF\xBF"sv},
                      Refused{"AboveHighestCodePoint", "\xF4\x90\x80\x80"sv},
                      Refused{"LeadF5", "\xF5\x80\x80\x80"sv}, Refused{"LeadFF", "\xFF"sv},
                      Refused{"Latin1NotUtf8", "caf\xE9"sv}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// UTF-16 input paired with the UTF-8 expected from it. The reverse direction is not checked,
// because the replacement loses the original unit.
struct Unpaired {
  const char* name;
  std::wstring_view utf16;
  std::string_view utf8;
};

class UnpairedSurrogates : public ::testing::TestWithParam<Unpaired> {};

// Windows file names may hold unpaired surrogates; they must come out as something printable
// instead of invalid UTF-8 or a crash.
TEST_P(UnpairedSurrogates, BecomeReplacementCharacters) {
  EXPECT_EQ(WideToUtf8(GetParam().utf16), GetParam().utf8);
}

// HighThenPair shows that a high surrogate without a low one after it is replaced alone. The
// following unit is not consumed, so the valid pair after it still converts.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnpairedSurrogates,
    ::testing::Values(Unpaired{"LoneHighAtEnd", L"a\xD83D"sv, "a\xEF\xBF\xBD"sv},
                      Unpaired{"LoneHighBeforeText", L"\xD83Dz"sv, "\xEF\xBF\xBDz"sv},
                      Unpaired{"LoneLow", L"\xDE00z"sv, "\xEF\xBF\xBDz"sv},
                      Unpaired{"ReversedPair", L"\xDE00\xD83D"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
                      Unpaired{"HighThenPair", L"\xD83D\xD83D\xDE00"sv,
                               "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv}),
    [](const ::testing::TestParamInfo<Unpaired>& info) { return std::string(info.param.name); });

// Each repetition is 7 bytes of UTF-8 and 4 UTF-16 units, giving 70000 bytes against 40000 units.
// A buffer sized from a wrong length estimate would drop or garble the tail.
TEST(WideText, KeepsEveryCharacterOfLongText) {
  std::string utf8;
  std::wstring utf16;
  for (int i = 0; i < 10000; ++i) {
    utf8 += "\xD0\xBF\xF0\x9F\x98\x80x";
    utf16 += L"\x043F\xD83D\xDE00x";
  }
  const std::optional<std::wstring> wide = Utf8ToWide(utf8);
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(*wide, utf16);
  EXPECT_EQ(WideToUtf8(utf16), utf8);
}

// The NUL is the last of 100000 bytes, so a NUL check that looked only at a prefix, or that
// stopped at a terminator, would let this text through.
TEST(WideText, RefusesNulAtTheEndOfLongText) {
  std::string utf8(100000, 'a');
  utf8.back() = '\0';
  EXPECT_FALSE(Utf8ToWide(utf8).has_value());
}

}  // namespace
}  // namespace corvane::platform::win32
