#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// Paths travel through the engine as UTF-8 text; the file system library takes them as char8_t,
// which on Windows becomes the wide form, so a profile folder outside the ANSI code page works.
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace corvane
