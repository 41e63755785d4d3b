#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// Command lines are kept in the one form Windows gives them: a single text whose words the
// Microsoft C runtime splits (CommandLineToArgvW rules). The POSIX process backend splits the
// same text into argv by those rules, so one command line means the same thing everywhere and
// no shell is involved unless a caller asks for one.

// Quotes one argument so that SplitWindowsCommandLine gives it back unchanged.
std::string QuoteWindowsArgument(std::string_view argument);

// Splits a command line into its arguments, as the Microsoft C runtime does for argv.
std::vector<std::string> SplitWindowsCommandLine(std::string_view command_line);

}  // namespace corvane::platform
