#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// What a file or folder is, whatever path names it: 8.3 names, other letter cases, links and
// long-path prefixes all lead to the same identity.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// File operations whose exact Windows behaviour matters (share modes, no-replace rename).
// Paths are UTF-8.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates one directory level; false when it exists already or cannot be created.
  virtual bool MakeDirectory(const std::string& path) = 0;
  // Size in bytes; nullopt when the file's attributes cannot be read.
  virtual std::optional<std::uint64_t> SizeOf(const std::string& path) = 0;
  virtual bool RemoveFile(const std::string& path) = 0;
  // Renames without replacing an existing target.
  virtual bool RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Opens for appending with sharing that denies nothing to other processes, creating the file
  // when absent, writes `text` in one write as the platform's text mode stores it (LF as CR LF
  // on Windows) and closes. False when the file could not be opened or written.
  virtual bool AppendText(const std::string& path, std::string_view text) = 0;
  // The identity of an existing file or folder; nullopt when it cannot be opened.
  virtual std::optional<FileIdentity> IdentityOf(const std::string& path) = 0;
  // Appends `bytes` unchanged (no line-end translation) in one write, creating the file when
  // absent, and returns only once the system reports them on the disk, so that they survive the
  // process being killed or the machine losing power right after. False when any step failed.
  virtual bool AppendDurably(const std::string& path, std::string_view bytes) = 0;
};

}  // namespace corvane::platform
