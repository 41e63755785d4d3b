#include "corvane/engine/config/config_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvane::config {
namespace {
std::filesystem::path FromUtf8(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}
}  // namespace

std::optional<std::string> ReadConfigFile(const std::string& path) {
  try {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    std::ifstream in(FromUtf8(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
      text.push_back(raw[i]);
    }
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

bool WriteConfigFile(const std::string& path, const std::string& text) {
  try {
    if (path.find('\0') != std::string::npos) return false;
    std::ofstream out(FromUtf8(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return static_cast<bool>(out);
  } catch (...) {
    return false;
  }
}

}  // namespace corvane::config
