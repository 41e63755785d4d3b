#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform::win32 {

// The ports speak UTF-8; the wide Win32 calls speak UTF-16. These two functions are the only
// crossing between them.

// nullopt for text that is not well-formed UTF-8 (overlong forms, encoded surrogates, values
// above U+10FFFF, truncated sequences) or that holds a NUL byte: a NUL would silently cut a
// path or command line short at the Win32 boundary. Also nullopt when memory runs out.
std::optional<std::wstring> Utf8ToWide(std::string_view text) noexcept;

// Unpaired surrogates (which Windows allows in file names) come out as U+FFFD. Empty when
// memory runs out.
std::string WideToUtf8(std::wstring_view text) noexcept;

}  // namespace corvane::platform::win32
