#include "corvane/engine/config/config_file.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include "corvane/engine/utf8_path.h"
#include "corvane/platform/memory.h"

namespace corvane::config {
std::optional<std::string> ReadFileBytes(const std::string& path) {
  try {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    const std::filesystem::path file = PathFromUtf8(path);
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // Room for the whole file at once when its size is known, and for the blocks the rewrites
    // insert: a configuration can be 16 MiB, and each time a string that size grows it is
    // copied to fresh memory. The file is read straight into it.
    constexpr std::size_t kInsertionRoom = 64 * 1024;
    std::string text;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (!error && size < text.max_size() - kInsertionRoom) {
      text.reserve(static_cast<std::size_t>(size) + kInsertionRoom);
      platform::PreferLargePages(text.data(), text.capacity());
      text.resize(static_cast<std::size_t>(size));
      in.read(text.data(), static_cast<std::streamsize>(size));
      text.resize(static_cast<std::size_t>(in.gcount()));
    }
    // What the size did not cover: all of a pipe, or what a file gained meanwhile.
    std::array<char, 64 * 1024> buffer;
    while (in && (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)) {
      text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> ReadConfigFile(const std::string& path) {
  std::optional<std::string> text = ReadFileBytes(path);
  if (!text) return std::nullopt;
  // CR LF becomes LF in place; a lone CR stays. The runs between CRs move as a whole.
  std::size_t kept = text->find('\r');
  std::size_t next = kept;
  while (next != std::string::npos) {
    const bool pair = next + 1 < text->size() && (*text)[next + 1] == '\n';
    const std::size_t from = pair ? next + 1 : next;
    next = text->find('\r', next + 1);
    const std::size_t until = next == std::string::npos ? text->size() : next;
    std::char_traits<char>::move(text->data() + kept, text->data() + from, until - from);
    kept += until - from;
  }
  if (kept != std::string::npos) text->resize(kept);
  return text;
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
