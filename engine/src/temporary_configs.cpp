#include "corvane/engine/temporary_configs.h"

#include <filesystem>
#include <optional>

#include "corvane/engine/guarded_folders.h"
#include "corvane/engine/utf8_path.h"

namespace corvane {
namespace {

// Shortest forms only, no surrogates, nothing beyond U+10FFFF: the path must convert to the
// system's wide form unchanged, and mean one file only.
bool IsWellFormedUtf8WithoutControls(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf;  // the allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xbf)) return false;
    }
    // C1 controls (U+0080..U+009F) are controls too.
    if (lead == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
    i += length;
  }
  return true;
}

// The folder name the file's name belongs in, when it is one of our configuration names.
std::optional<std::string_view> FolderForName(const std::string& name) {
  if (IsTunConfigName(name)) return kTunConfigFolder;
  if (IsProxyConfigName(name)) return kProxyConfigFolder;
  return std::nullopt;
}

}  // namespace

bool IsTemporaryConfigPath(std::string_view path) {
  if (path.empty() || !IsWellFormedUtf8WithoutControls(path)) return false;
  const std::filesystem::path file = PathFromUtf8(path);
  if (!file.is_absolute()) return false;
  for (const std::filesystem::path& step : file.relative_path()) {
    if (step == "." || step == "..") return false;
  }
  const std::optional<std::string_view> folder = FolderForName(Utf8FromPath(file.filename()));
  return folder && Utf8FromPath(file.parent_path().filename()) == *folder;
}

bool IsTemporaryConfigIn(platform::FileSystem& files, std::string_view path,
                         const std::string& temp_directory) {
  if (temp_directory.empty() || !IsTemporaryConfigPath(path)) return false;
  const std::filesystem::path file = PathFromUtf8(path);
  const std::filesystem::path folder = file.parent_path();
  const std::optional<platform::FileIdentity> found = files.IdentityOf(Utf8FromPath(folder));
  const std::optional<platform::FileIdentity> ours =
      files.IdentityOf(Utf8FromPath(PathFromUtf8(temp_directory) / folder.filename()));
  return found && ours && *found == *ours;
}

}  // namespace corvane
