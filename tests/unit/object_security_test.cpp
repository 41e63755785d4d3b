// Whether a folder or program file is safe to run a system service from, judged from its owner and
// access list.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "corvane/platform/service_installer.h"

namespace corvane::platform {
namespace {

// Well-known security identifiers in string form; kSomeUser is one ordinary account, and a second
// account is written out later, differing only in its final part.
constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr char kUsers[] = "S-1-5-32-545";
constexpr char kAuthenticatedUsers[] = "S-1-5-11";
constexpr char kEveryone[] = "S-1-1-0";
constexpr char kCreatorOwner[] = "S-1-3-0";
constexpr char kSomeUser[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Access masks: the tests treat kReadAndExecute and kWriteAttributes as changing nothing, and each
// of the other masks as enough to change the object.
constexpr std::uint32_t kFullControl = 0x001F01FF;
constexpr std::uint32_t kReadAndExecute = 0x001200A9;
constexpr std::uint32_t kAddFile = 0x2;
constexpr std::uint32_t kAddSubfolder = 0x4;
constexpr std::uint32_t kDelete = 0x10000;
constexpr std::uint32_t kWriteAccessList = 0x40000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kWriteAttributes = 0x100;

// Program Files as Windows ships it.
ObjectSecurity ProgramFiles() {
  // Fields are owner, has-access-list flag and entries; each entry is trustee, allow flag, mask
  // and inherit-only flag. The creator-owner entry is inherit-only, and Users get read and execute
  // alone, so this baseline is judged unchangeable by ordinary users.
  return ObjectSecurity{kTrustedInstaller,
                        true,
                        {{kTrustedInstaller, true, kFullControl, false},
                         {kSystem, true, kFullControl, false},
                         {kAdministrators, true, kFullControl, false},
                         {kUsers, true, kReadAndExecute, false},
                         {kCreatorOwner, true, 0x10000000, true}}};
}

TEST(ObjectSecurityTest, AFolderOnlyAdministratorsCanChangeIsSafe) {
  // Ownership by TrustedInstaller, SYSTEM or Administrators each keeps the verdict false.
  EXPECT_FALSE(OrdinaryUsersMayChange(ProgramFiles()));
  ObjectSecurity owned_by_system = ProgramFiles();
  owned_by_system.owner = kSystem;
  EXPECT_FALSE(OrdinaryUsersMayChange(owned_by_system));
  ObjectSecurity owned_by_administrators = ProgramFiles();
  owned_by_administrators.owner = kAdministrators;
  EXPECT_FALSE(OrdinaryUsersMayChange(owned_by_administrators));
}

TEST(ObjectSecurityTest, AnyChangingRightForAnOrdinaryAccountIsUnsafe) {
  const struct {
    const char* trustee;
    std::uint32_t rights;
  } grants[] = {
      {kUsers, kAddFile},        {kAuthenticatedUsers, kAddSubfolder},
      {kEveryone, kDelete},      {kSomeUser, kWriteAccessList},
      {kUsers, kGenericWrite},   {kAuthenticatedUsers, 0x001301BF},  // "Modify", as on C:\ folders
      {kSomeUser, kFullControl},
  };
  for (const auto& grant : grants) {
    // Each grant is added to a fresh baseline, so that single entry alone turns the verdict to
    // true.
    ObjectSecurity security = ProgramFiles();
    security.entries.push_back({grant.trustee, true, grant.rights, false});
    EXPECT_TRUE(OrdinaryUsersMayChange(security)) << grant.trustee << " " << grant.rights;
  }
}

TEST(ObjectSecurityTest, GrantsThatChangeNothingOrApplyOnlyToNewFilesAreSafe) {
  ObjectSecurity security = ProgramFiles();
  // Adding attributes only is not counted as a change.
  security.entries.push_back({kUsers, true, kWriteAttributes, false});
  // Inherited by what a user creates later; says nothing about this folder.
  security.entries.push_back({kUsers, true, kFullControl, true});
  // A denial never opens anything.
  security.entries.push_back({kEveryone, false, kFullControl, false});
  // False even with Users' full control present, because that entry is inherit-only and the
  // Everyone entry is a denial.
  EXPECT_FALSE(OrdinaryUsersMayChange(security));
}

TEST(ObjectSecurityTest, TheAdministratorDoingTheInstallationIsTrustedNoOtherUser) {
  ObjectSecurity unpacked = ProgramFiles();
  unpacked.owner = kSomeUser;
  unpacked.entries.push_back({kSomeUser, true, kFullControl, false});
  // The second argument names one account to trust as owner and grantee; it must match exactly, so
  // the account ending in 1002 is not covered.
  EXPECT_FALSE(OrdinaryUsersMayChange(unpacked, kSomeUser));
  EXPECT_TRUE(OrdinaryUsersMayChange(unpacked, "S-1-5-21-1004336348-1177238915-682003330-1002"));
  // With no trusted account given, an ordinary user as owner makes the object changeable.
  EXPECT_TRUE(OrdinaryUsersMayChange(unpacked)) << "no administrator is installing";
}

TEST(ObjectSecurityTest, AForeignOwnerOrNoAccessListIsUnsafe) {
  ObjectSecurity owned_by_user = ProgramFiles();
  owned_by_user.owner = kSomeUser;
  EXPECT_TRUE(OrdinaryUsersMayChange(owned_by_user)) << "an owner may rewrite the access list";
  ObjectSecurity unknown_owner = ProgramFiles();
  // An empty owner string is treated like an unknown owner and judged changeable.
  unknown_owner.owner = "";
  EXPECT_TRUE(OrdinaryUsersMayChange(unknown_owner));
  ObjectSecurity open = ProgramFiles();
  // Without an access list the object is judged changeable, whatever the owner is.
  open.has_access_list = false;
  EXPECT_TRUE(OrdinaryUsersMayChange(open)) << "no access list lets everyone do everything";
}

// Readings scripted per path; a path with none is absent.
class ScriptedReadings {
 public:
  // Readings per exact path; a path not in this map is reported absent.
  std::map<std::string, SecurityReading> readings;
  // Every path read, in order, so tests can tell where JudgeLayout stopped.
  std::vector<std::string> read;

  SecurityReading operator()(const std::string& path) {
    read.push_back(path);
    const auto found = readings.find(path);
    if (found != readings.end()) return found->second;
    SecurityReading absent;
    // Only the status is set; the rest of the reading is left default.
    absent.status = SecurityReading::Status::kAbsent;
    return absent;
  }
};

SecurityReading Read(ObjectSecurity security) {
  // Fields are status, security and system error, with error 0 for a successful read.
  return SecurityReading{SecurityReading::Status::kRead, std::move(security), 0};
}

// JudgeLayout reads the paths in order and stops at the first one judged unsafe or unreadable,
// returning that path and any system error. Absent paths are passed over and reading continues,
// and a default LayoutVerdict means no path was flagged.
TEST(JudgeLayoutTest, StopsAtTheFirstPathOrdinaryUsersCanChangeOrThatCannotBeRead) {
  const std::vector<std::string> layout = {"C:\\Corvane", "C:\\Corvane\\xray",
                                           "C:\\Corvane\\xray\\tun2socks.exe"};
  ObjectSecurity users_write = ProgramFiles();
  users_write.entries.push_back({kUsers, true, kAddFile, false});
  ObjectSecurity owned_by_installer = ProgramFiles();
  owned_by_installer.owner = kSomeUser;
  const struct {
    const char* name;
    std::map<std::string, SecurityReading> readings;
    std::string trusted;
    LayoutVerdict expected;
    // How many paths were read: 2 shows an early stop at the xray folder, 3 a full walk.
    std::size_t paths_read;
  } cases[] = {
      {"all safe",
       {{layout[0], Read(ProgramFiles())},
        {layout[1], Read(ProgramFiles())},
        {layout[2], Read(ProgramFiles())}},
       "",
       {},
       3},
      {"users may write to the xray folder",
       {{layout[0], Read(ProgramFiles())},
        {layout[1], Read(users_write)},
        {layout[2], Read(ProgramFiles())}},
       "",
       {LayoutVerdict::Outcome::kUnsafe, layout[1], 0},
       2},
      {"an absent xray folder and program are passed over",
       {{layout[0], Read(ProgramFiles())}},
       "",
       {},
       3},
      {"a file that cannot be read",
       {{layout[0], Read(ProgramFiles())},
        {layout[1], Read(ProgramFiles())},
        {layout[2], SecurityReading{SecurityReading::Status::kFailed, {}, 5}}},
       "",
       {LayoutVerdict::Outcome::kUnreadable, layout[2], 5},
       3},
      {"an owner trusted only when named",
       {{layout[0], Read(ProgramFiles())}, {layout[1], Read(owned_by_installer)}},
       "",
       {LayoutVerdict::Outcome::kUnsafe, layout[1], 0},
       2},
      {"the named owner",
       {{layout[0], Read(ProgramFiles())}, {layout[1], Read(owned_by_installer)}},
       kSomeUser,
       {},
       3},
  };
  for (const auto& c : cases) {
    ScriptedReadings readings;
    readings.readings = c.readings;
    // The lambda captures the scripted readings by reference, so their read list still holds every
    // path after the call.
    const LayoutVerdict verdict = JudgeLayout(
        layout, [&readings](const std::string& path) { return readings(path); }, c.trusted);
    EXPECT_EQ(verdict.outcome, c.expected.outcome) << c.name;
    EXPECT_EQ(verdict.path, c.expected.path) << c.name;
    EXPECT_EQ(verdict.system_error, c.expected.system_error) << c.name;
    EXPECT_EQ(readings.read.size(), c.paths_read) << c.name;
  }
}

}  // namespace
}  // namespace corvane::platform
