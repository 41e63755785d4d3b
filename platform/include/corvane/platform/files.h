#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// What a file or folder is, whatever path names it: 8.3 names, other letter cases, links and
// long-path prefixes all lead to the same identity.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Who besides the folder's own account (and, on Windows, the system account and the
// administrators) may use a guarded folder.
enum class FolderSharing {
  kNobody,
  kOthersMayList,         // list it and pass through it
  kOthersMayAppendFiles,  // also append to the files made in it: the log both programs write
};

struct GuardedFolder {
  enum class Outcome {
    kReady,
    kRefused,  // a link or junction, not a folder, or another account's: left exactly as found
    kFailed,   // could not be created, opened or secured
  };
  Outcome outcome = Outcome::kFailed;
  std::string problem;  // for a report: what is wrong, with the system error where there is one
};

// What a name is, looked at without following a link: a link or junction is kOther.
enum class EntryKind { kAbsent, kFile, kFolder, kOther };

// File operations whose exact Windows behaviour matters (share modes, no-replace rename).
// Paths are UTF-8.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates one directory level; false when it exists already or cannot be created.
  virtual bool MakeDirectory(const std::string& path) = 0;
  // Size in bytes; nullopt when the file's attributes cannot be read.
  virtual std::optional<std::uint64_t> SizeOf(const std::string& path) = 0;
  // Removes a file; a link is removed itself, never what it points to.
  virtual bool RemoveFile(const std::string& path) = 0;
  // Renames without replacing an existing target.
  virtual bool RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Opens for appending with sharing that denies nothing to other processes, creating the file
  // when absent, writes `text` in one write as the platform's text mode stores it (LF as CR LF
  // on Windows) and closes. False when the file could not be opened or written.
  virtual bool AppendText(const std::string& path, std::string_view text) = 0;
  // The identity of an existing file or folder; nullopt when it cannot be opened.
  virtual std::optional<FileIdentity> IdentityOf(const std::string& path) = 0;

  // Creates one folder level that only this process's account can change, or secures the folder
  // of that name when it is one already. A link, a junction, anything but a folder, and a folder
  // another account owns are refused and left alone: whoever owns it could swap what is inside.
  virtual GuardedFolder MakeGuardedFolder(const std::string& path, FolderSharing sharing) = 0;
  virtual EntryKind KindOf(const std::string& path) = 0;
  // Renames a file, folder, link or junction itself (never what a link points to) without
  // replacing anything at `to`: how a refused folder is put out of the way.
  virtual bool MoveAside(const std::string& from, const std::string& to) = 0;
  // Empties an existing regular file; a link is not followed.
  virtual bool TruncateFile(const std::string& path) = 0;
  // Creates a new file that only this process's account may open, and writes `bytes` to it.
  // Fails when the name exists in any form (a link included); nothing is opened by name twice.
  virtual bool CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) = 0;
  // The names of the regular files directly in `folder`; links and folders are left out.
  virtual std::vector<std::string> FileNamesIn(const std::string& folder) = 0;
  // Whether this process runs as the system's own account (root, LocalSystem): its folders must
  // then be out of every ordinary user's reach.
  virtual bool RunsAsSystemAccount() = 0;
  // Appends `bytes` unchanged (no line-end translation) in one write, creating the file when
  // absent, and returns only once the system reports them on the disk, so that they survive the
  // process being killed or the machine losing power right after. False when any step failed.
  virtual bool AppendDurably(const std::string& path, std::string_view bytes) = 0;
};

}  // namespace corvane::platform
