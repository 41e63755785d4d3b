#include "corvane/engine/config/config_file.h"

#include <filesystem>
#include <fstream>
#include "corvane/engine/utf8_path.h"

namespace corvane::config {
std::optional<std::string> ReadConfigFile(const std::string& path) {
  try {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    std::ifstream in(PathFromUtf8(path), std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(text.data(), size)) return std::nullopt;
    // CR LF becomes LF in place; a lone CR stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      text[kept++] = text[i];
    }
    text.resize(kept);
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

bool WriteConfigFile(const std::string& path, const std::string& text) {
  try {
    if (path.find('\0') != std::string::npos) return false;
    std::ofstream out(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return static_cast<bool>(out);
  } catch (...) {
    return false;
  }
}

}  // namespace corvane::config
