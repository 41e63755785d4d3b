#pragma once

#include <cstdint>
#include <string>

#include "corvane/platform/files.h"
#include "corvane/platform/service_installer.h"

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
  GuardedFolder MakeGuardedFolder(const std::string& path, FolderSharing sharing) override;
  EntryKind KindOf(const std::string& path) override;
  bool MoveAside(const std::string& from, const std::string& to) override;
  bool TruncateFile(const std::string& path) override;
  bool CreateOwnerOnlyFile(const std::string& path, std::string_view bytes) override;
  std::vector<std::string> FileNamesIn(const std::string& folder) override;
  bool RunsAsSystemAccount() override;
  bool AppendDurably(const std::string& path, std::string_view bytes) override;
};

// What to do with an existing folder of a guarded folder's name, given its attributes (the
// FILE_ATTRIBUTE_ bits), its owner and access list, and the string SID of this process's account:
// refuse a junction, a link, a file or another account's folder; repair an access list that lets
// others change the folder; keep it otherwise.
struct FolderJudgement {
  enum class Verdict { kKeep, kRepair, kRefuse };
  Verdict verdict = Verdict::kRefuse;
  std::string problem;  // why it is refused
};
FolderJudgement JudgeFolder(std::uint32_t attributes, const ObjectSecurity& security,
                            const std::string& account);

// The protected access lists the guarded folders and owner-only files get, in the security
// descriptor language; `account` is the string SID of the account they are made for.
std::wstring GuardedFolderAccessList(FolderSharing sharing, const std::wstring& account);
std::wstring OwnerOnlyFileAccessList(const std::wstring& account);

}  // namespace corvane::platform::win32
