#pragma once

#include <string>
#include <vector>

namespace corvane::platform {

// Makes standard output pass bytes through unchanged (no LF to CR LF translation on Windows),
// for tools whose output must match a file byte for byte.
void UseBinaryStandardOutput();

// The form in which the system hands a program its command-line arguments: UTF-16 on Windows
// (wmain), where the narrow form would lose every character outside the ANSI code page, and
// bytes elsewhere.
#if defined(_WIN32)
using NativeArgument = wchar_t;
#else
using NativeArgument = char;
#endif

// The arguments as UTF-8, the program's name first.
std::vector<std::string> Utf8Arguments(int argc, const NativeArgument* const* argv);

}  // namespace corvane::platform
