/*
 * Tests Windows command-line splitting against the C runtime's parsing rules, and argument quoting
 * by round-tripping each argument through the splitter. Quoting must leave plain words unchanged
 * and must protect spaces, quotes, backslashes, control characters and embedded NULs.
 */
#include "corvane/platform/command_line.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> words;
};

TEST(SplitWindowsCommandLine, FollowsTheRuntimeRules) {
  // Inside quotes, backslashes double only before a quote; elsewhere they stay literal, and an
  // unterminated quote runs to the end of the line.
  const SplitCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\x\\xray.exe\" run -test",
       {"C:\\Program Files\\x\\xray.exe", "run", "-test"}},
      // The program word keeps its backslashes, even before a quote.
      {"\"C:\\dir\\\" a", {"C:\\dir\\", "a"}},
      {"p a\tb  c", {"p", "a", "b", "c"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p -pattern \"\"", {"p", "-pattern", ""}},
      {"p a\\\\b", {"p", "a\\\\b"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"p x\"y z\"w", {"p", "xy zw"}},
  };
  // The streamed line identifies which case failed.
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitWindowsCommandLine(c.line), c.words) << "line: " << c.line;
  }
}

// Each argument follows a program word, so it is parsed by the argument rules rather than the
// first word's rules.
TEST(QuoteWindowsArgument, RoundTripsThroughSplit) {
  const std::string arguments[] = {"plain",
                                   "",
                                   "two words",
                                   "tab\there",
                                   "quote\"inside",
                                   "trailing\\",
                                   "trailing space\\",
                                   "\\\\server\\share\\",
                                   "back\\\\\"slash",
                                   "\"",
                                   "\\\"",
                                   "new\nline",
                                   "-pattern",
                                   "$(touch x) ; & | `x`",
                                   "\xD0\x9F\xD1\x80\xD0\xB8",
                                   std::string("nul\0inside", 10)};
  // Exactly two words back proves the quoting kept spaces, tabs and newlines from splitting the
  // argument.
  for (const std::string& argument : arguments) {
    const std::string line = "prog " + QuoteWindowsArgument(argument);
    const std::vector<std::string> words = SplitWindowsCommandLine(line);
    ASSERT_EQ(words.size(), 2u) << line;
    EXPECT_EQ(words[1], argument) << line;
  }
}

TEST(QuoteWindowsArgument, LeavesSimpleWordsAlone) {
  EXPECT_EQ(QuoteWindowsArgument("-config"), "-config");
  // Backslashes that do not precede a quote need no escaping, so Windows paths pass through as
  // they are.
  EXPECT_EQ(QuoteWindowsArgument("C:\\a\\b.json"), "C:\\a\\b.json");
  EXPECT_EQ(QuoteWindowsArgument("a b"), "\"a b\"");
  EXPECT_EQ(QuoteWindowsArgument("a b\\"), "\"a b\\\\\"");
}

}  // namespace
}  // namespace corvane::platform
