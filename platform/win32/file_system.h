#pragma once

#include "corvane/platform/files.h"

namespace corvane::platform::win32 {

// Paths that are not valid UTF-8 or that hold a NUL byte are refused (false / nullopt) rather
// than cut short or guessed at.
class Win32FileSystem final : public FileSystem {
 public:
  bool MakeDirectory(const std::string& path) override;
  std::optional<std::uint64_t> SizeOf(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  bool RenameNoReplace(const std::string& from, const std::string& to) override;
  bool AppendText(const std::string& path, std::string_view text) override;
  std::optional<FileIdentity> IdentityOf(const std::string& path) override;
  bool AppendDurably(const std::string& path, std::string_view bytes) override;
};

}  // namespace corvane::platform::win32
