// Guarded folders and owner-only files on Windows. Wine enforces no access lists, but it keeps the
// security descriptor a file or folder is created with or given, so what the backend writes and
// judges can be read back here; that ordinary users are then kept out is Windows' part.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "secured_folder.h"
#include "test_environment.h"
#include "win32/file_system.h"
#include "win32/service_installer.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

namespace fs = std::filesystem;
using corvane::testing::win32::kUsersModifyFolder;
using corvane::testing::win32::Secure;

// The rights expected on the Users entry that lets others list a folder; GuardedFolderAccessList
// writes the same value as 0x1200a9.
constexpr std::uint32_t kListRights = 0x1200a9;
// Combines to 0x100084, the value the append-sharing access list gives the inherit-only Users
// entry.
constexpr std::uint32_t kAppendRights = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// The Users group's string SID, which the access lists below write as BU.
constexpr char kUsers[] = "S-1-5-32-545";

// Returns the first allow entry for the trustee with the matching inherit-only flag, or null; deny
// entries are never returned, and the flag tells the folder's own Users entry from the one meant
// only for files made in it.
const AccessEntry* EntryFor(const ObjectSecurity& security, const std::string& trustee,
                            bool inherit_only) {
  for (const AccessEntry& entry : security.entries) {
    if (entry.allows && entry.trustee == trustee && entry.inherit_only == inherit_only)
      return &entry;
  }
  return nullptr;
}

// The running account's string SID, or empty when the token or SID cannot be read; the buffer is
// TOKEN_USER plus the largest SID, aligned for the cast, so one GetTokenInformation call suffices.
std::string Account() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  std::string text;
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    text = WideToUtf8(sid);
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

// Wine exports wine_get_version from ntdll; tests use this to skip checks Wine cannot show.
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class GuardedFoldersWin32 : public ::testing::Test {
 protected:
  // Runs before temp_ is destroyed, so every entry is given full access for everyone (WD) before
  // the temporary folder removes its contents.
  ~GuardedFoldersWin32() override {
    // Open again, so the temporary folder's own clean-up can remove everything.
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path()))
      Secure(entry.path(), L"D:(A;OICI;FA;;;WD)");
  }
  std::string Path(const std::string& name) const { return temp_.Utf8(name); }

  Win32FileSystem files_;
  corvane::testing::TempDirectory temp_{"corvane-guarded"};
};

TEST_F(GuardedFoldersWin32, ANewFolderGetsAProtectedListForTheSystemAdministratorsAndItsAccount) {
  const struct {
    FolderSharing sharing;
    bool users_list;
    bool users_append;
  } cases[] = {{FolderSharing::kNobody, false, false},
               {FolderSharing::kOthersMayList, true, false},
               {FolderSharing::kOthersMayAppendFiles, true, true}};
  // Each sharing case gets its own folder, folder0 to folder2, so no case judges another's result.
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = Path("folder" + std::to_string(n++));
    ASSERT_EQ(files_.MakeGuardedFolder(folder, c.sharing).outcome, GuardedFolder::Outcome::kReady);
    std::uint32_t error = 0;
    const std::optional<ObjectSecurity> security = ReadObjectSecurity(folder, error);
    ASSERT_TRUE(security) << error;
    // Checked before the Wine skip, so this part holds on Wine too.
    EXPECT_FALSE(OrdinaryUsersMayChange(*security, Account()));
    // Wine shows a list made from the Unix permissions instead of the one it was given.
    if (RunningUnderWine()) continue;
    // S-1-5-18 is the system account, written SY in the access lists.
    ASSERT_TRUE(EntryFor(*security, "S-1-5-18", false));
    EXPECT_EQ(EntryFor(*security, "S-1-5-18", false)->rights, FILE_ALL_ACCESS);
    ASSERT_TRUE(EntryFor(*security, "S-1-5-32-544", false));
    ASSERT_TRUE(EntryFor(*security, Account(), false));
    const AccessEntry* list = EntryFor(*security, kUsers, false);
    // The Users list entry must exist exactly for the two sharing kinds that allow listing.
    EXPECT_EQ(list != nullptr, c.users_list);
    if (list != nullptr) {
      EXPECT_EQ(list->rights, kListRights);
    }
    const AccessEntry* append = EntryFor(*security, kUsers, true);
    // The inherit-only append entry must exist only for kOthersMayAppendFiles.
    EXPECT_EQ(append != nullptr, c.users_append);
    if (append != nullptr) {
      EXPECT_EQ(append->rights, kAppendRights);
    }
  }
}

TEST_F(GuardedFoldersWin32, AnOwnFolderOpenToEveryoneIsRepaired) {
  const fs::path folder = temp_.path() / "open";
  fs::create_directory(folder);
  ASSERT_TRUE(Secure(folder, kUsersModifyFolder));
  std::uint32_t error = 0;
  // The folder starts out changeable by ordinary users, so the kReady that follows comes from a
  // repair.
  ASSERT_TRUE(OrdinaryUsersMayChange(*ReadObjectSecurity(Path("open"), error), Account()));
  ASSERT_EQ(files_.MakeGuardedFolder(Path("open"), FolderSharing::kNobody).outcome,
            GuardedFolder::Outcome::kReady);
  const std::optional<ObjectSecurity> security = ReadObjectSecurity(Path("open"), error);
  ASSERT_TRUE(security) << error;
  EXPECT_FALSE(OrdinaryUsersMayChange(*security, Account()));
}

TEST_F(GuardedFoldersWin32, AFolderAnotherAccountOwnsIsRefusedAndLeftAsItWas) {
  const fs::path folder = temp_.path() / "planted";
  fs::create_directory(folder);
  // Owned by the users group, as a folder an ordinary user made would be by that user.
  ASSERT_TRUE(Secure(folder, L"O:BUD:P(A;OICI;FA;;;WD)"));
  std::uint32_t error = 0;
  // Wine keeps only the running account as owner, so the refusal cannot be set up there.
  if (ReadObjectSecurity(Path("planted"), error)->owner != kUsers)
    GTEST_SKIP() << "this system keeps no owner but the running account (Wine); "
                    "JudgeFolder's table covers foreign owners";
  const GuardedFolder refused = files_.MakeGuardedFolder(Path("planted"), FolderSharing::kNobody);
  EXPECT_EQ(refused.outcome, GuardedFolder::Outcome::kRefused);
  // The refusal's problem text names the foreign owner's SID.
  EXPECT_NE(refused.problem.find(kUsers), std::string::npos) << refused.problem;
  const std::optional<ObjectSecurity> security = ReadObjectSecurity(Path("planted"), error);
  ASSERT_TRUE(security) << error;
  EXPECT_EQ(security->owner, kUsers);
  // The everyone entry (S-1-1-0) set with WD is still there, showing the refused folder's list was
  // not rewritten.
  EXPECT_TRUE(EntryFor(*security, "S-1-1-0", false)) << "the list was not touched";
}

TEST_F(GuardedFoldersWin32, AFileAtTheFoldersNameIsRefused) {
  std::ofstream(temp_.path() / "file") << "x";
  EXPECT_EQ(files_.MakeGuardedFolder(Path("file"), FolderSharing::kNobody).outcome,
            GuardedFolder::Outcome::kRefused);
  // The file at the folder's name keeps its content.
  EXPECT_EQ(corvane::testing::ReadWholeFile(temp_.path() / "file"), "x");
}

TEST_F(GuardedFoldersWin32, ALinkAtTheFoldersNameIsRefusedAndNotFollowed) {
  const fs::path target = temp_.path() / "target";
  fs::create_directory(target);
  const fs::path link = temp_.path() / "link";
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
    GTEST_SKIP() << "this system makes no folder links (" << GetLastError() << ")";
  if (files_.KindOf(Path("link")) != EntryKind::kOther)
    GTEST_SKIP() << "this system does not show the link as a reparse point (Wine 8); "
                    "JudgeFolder's table covers reparse points";
  EXPECT_EQ(files_.MakeGuardedFolder(Path("link"), FolderSharing::kNobody).outcome,
            GuardedFolder::Outcome::kRefused);
  // Moving the link aside must leave the target folder in place.
  EXPECT_TRUE(files_.MoveAside(Path("link"), Path("link.aside")));
  EXPECT_TRUE(fs::is_directory(target)) << "the link itself was moved";
}

TEST_F(GuardedFoldersWin32, OwnerOnlyFilesAreNewAndOnlyForTheSystemAndTheirAccount) {
  ASSERT_TRUE(files_.CreateOwnerOnlyFile(Path("config.json"), "secret"));
  EXPECT_EQ(corvane::testing::ReadWholeFile(temp_.path() / "config.json"), "secret");
  std::uint32_t error = 0;
  const std::optional<ObjectSecurity> security = ReadObjectSecurity(Path("config.json"), error);
  ASSERT_TRUE(security) << error;
  for (const AccessEntry& entry : security->entries) {
    EXPECT_TRUE(entry.trustee == "S-1-5-18" || entry.trustee == Account()) << entry.trustee;
  }
  EXPECT_TRUE(EntryFor(*security, Account(), false));
  // A second create at an existing name fails and leaves the first content, so only new files are
  // made.
  EXPECT_FALSE(files_.CreateOwnerOnlyFile(Path("config.json"), "other"));
  EXPECT_EQ(corvane::testing::ReadWholeFile(temp_.path() / "config.json"), "secret");
}

// What Windows documents for each kind of existing folder, judged without Wine's limits: Wine
// shows no reparse points for links and no owner but the running account.
TEST(FolderJudgement, RefusesLinksFilesAndForeignOwnersRepairsOpenListsKeepsSafeOnes) {
  // A made-up account SID; safe is owned by the system account and each variant below changes one
  // field of it.
  const std::string account = "S-1-5-21-1-2-3-1001";
  const ObjectSecurity safe{"S-1-5-18",
                            true,
                            {{"S-1-5-18", true, FILE_ALL_ACCESS, false},
                             {"S-1-5-32-544", true, FILE_ALL_ACCESS, false},
                             {kUsers, true, kListRights, false},
                             {kUsers, true, kAppendRights, true}}};
  ObjectSecurity open = safe;
  open.entries.push_back({"S-1-1-0", true, FILE_GENERIC_WRITE, false});
  ObjectSecurity own = safe;
  own.owner = account;
  ObjectSecurity foreign = safe;
  foreign.owner = "S-1-5-21-1-2-3-1002";
  ObjectSecurity users_group = safe;
  users_group.owner = kUsers;
  ObjectSecurity no_list = safe;
  no_list.has_access_list = false;
  using Verdict = FolderJudgement::Verdict;
  const struct {
    const char* what;
    std::uint32_t attributes;
    const ObjectSecurity& security;
    Verdict verdict;
  } cases[] = {
      {"safe", FILE_ATTRIBUTE_DIRECTORY, safe, Verdict::kKeep},
      {"own", FILE_ATTRIBUTE_DIRECTORY, own, Verdict::kKeep},
      {"open to everyone", FILE_ATTRIBUTE_DIRECTORY, open, Verdict::kRepair},
      {"no access list", FILE_ATTRIBUTE_DIRECTORY, no_list, Verdict::kRepair},
      {"junction", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, safe, Verdict::kRefuse},
      {"file link", FILE_ATTRIBUTE_REPARSE_POINT, safe, Verdict::kRefuse},
      {"file", FILE_ATTRIBUTE_ARCHIVE, safe, Verdict::kRefuse},
      {"another user's", FILE_ATTRIBUTE_DIRECTORY, foreign, Verdict::kRefuse},
      {"the users group's", FILE_ATTRIBUTE_DIRECTORY, users_group, Verdict::kRefuse},
  };
  for (const auto& c : cases) {
    const FolderJudgement judgement = JudgeFolder(c.attributes, c.security, account);
    EXPECT_EQ(judgement.verdict, c.verdict) << c.what;
    // A problem text is given exactly for refusals.
    EXPECT_EQ(judgement.problem.empty(), c.verdict != Verdict::kRefuse) << c.what;
  }
}

TEST(GuardedFolderAccessLists, NameOnlyTheSystemTheAdministratorsTheAccountAndWhatUsersMayDo) {
  // The list is protected (P) and grants inheritable full access to SY, BA and the account.
  EXPECT_EQ(GuardedFolderAccessList(FolderSharing::kNobody, L"S-1-5-21-1-2-3-1001"),
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");
  // The system account is named once.
  EXPECT_EQ(GuardedFolderAccessList(FolderSharing::kOthersMayAppendFiles, L"S-1-5-18"),
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)(A;OIIO;0x100084;;;BU)");
  // For the system account the owner-only file list names SY alone.
  EXPECT_EQ(OwnerOnlyFileAccessList(L"S-1-5-18"), L"D:P(A;;FA;;;SY)");
}

}  // namespace
}  // namespace corvane::platform::win32
