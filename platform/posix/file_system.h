/*
 * Declares the POSIX FileSystem; its methods in file_system.cpp work through plain system calls on
 * byte paths, and a path holding a NUL byte is refused before any call is made.
 */
#pragma once

#include "corvane/platform/files.h"

namespace corvane::platform::posix {

class PosixFileSystem final : public FileSystem {
 public:
  bool MakeDirectory(const std::string& path) override;
  std::optional<std::uint64_t> SizeOf(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  // Made by linking `to` and then unlinking `from`: an existing `to` makes the link fail, and a
  // failed unlink removes the new link again.
  bool RenameNoReplace(const std::string& from, const std::string& to) override;
  bool AppendText(const std::string& path, std::string_view text) override;
  std::optional<FileIdentity> IdentityOf(const std::string& path) override;
  GuardedFolder MakeGuardedFolder(const std::string& path, FolderSharing sharing) override;
  EntryKind KindOf(const std::string& path) override;
  bool MoveAside(const std::string& from, const std::string& to) override;
  bool TruncateFile(const std::string& path) override;
  bool CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) override;
  std::vector<std::string> FileNamesIn(const std::string& folder) override;
  // True when the effective user is root.
  bool RunsAsSystemAccount() override;
  bool AppendDurably(const std::string& path, std::string_view bytes) override;
};

}  // namespace corvane::platform::posix
