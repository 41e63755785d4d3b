/*
 * Exercises PosixFileSystem's guarded folders, owner-only files and link-refusing appends on a
 * real file system, together with the engine code built on them: SecureFolder,
 * WriteProxyTempConfig, PrepareTemporaryConfigFolder, TunnelLogWriter and the Unix socket
 * listener. Every test works inside its own temporary directory, where it plants symbolic links,
 * plain files or folders owned by kForeignUser, then checks the outcome and the modes found
 * afterwards. Modes are read with lstat, so a link is examined as itself and never through its
 * target. Tests that plant another account's folder skip when the effective uid is not 0.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "captured_diagnostics.h"
#include "corvane/engine/guarded_folders.h"
#include "corvane/engine/proxy/proxy_temp_config.h"
#include "corvane/engine/tunnel_log.h"
#include "posix/file_system.h"
#include "posix/ipc_transport.h"
#include "test_environment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::FolderSharing;
using platform::GuardedFolder;

// An account the tests plant folders for; only root may give a file away.
constexpr uid_t kForeignUser = 65534;

struct stat StatOf(const fs::path& path) {
  // A failing lstat is recorded as a test failure, and the zeroed struct is still returned, so the
  // caller's comparison fails as well.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Masking with 07777 drops the file-type bits but keeps the setuid, setgid and sticky bits, so the
// result compares directly with values such as 0700.
mode_t ModeOf(const fs::path& path) { return StatOf(path).st_mode & 07777; }

void PlantForeignFolder(const fs::path& path) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), kForeignUser, kForeignUser), 0);
  // fs::perms::all is 0777, so the planted folder is writable by anyone while it belongs to
  // another account.
  fs::permissions(path, fs::perms::all);
}

class GuardedFoldersPosix : public ::testing::Test {
 protected:
  platform::posix::PosixFileSystem files_;
  testing::TempDirectory temp_{"corvane-guarded"};
};

TEST_F(GuardedFoldersPosix, NewFoldersGetTheirModeAndOwnFoldersAreRepaired) {
  // kOthersMayAppendFiles also expects 0755: others get no write bit on the folder itself.
  const struct {
    FolderSharing sharing;
    mode_t mode;
  } cases[] = {{FolderSharing::kNobody, 0700},
               {FolderSharing::kOthersMayList, 0755},
               {FolderSharing::kOthersMayAppendFiles, 0755}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path fresh = temp_.path() / ("fresh" + std::to_string(n));
    // n is incremented only here, after both names have used it, so case 0 makes fresh0 and open0.
    const fs::path open = temp_.path() / ("open" + std::to_string(n++));
    EXPECT_EQ(files_.MakeGuardedFolder(fresh.string(), c.sharing).outcome,
              GuardedFolder::Outcome::kReady);
    EXPECT_EQ(ModeOf(fresh), c.mode);
    fs::create_directories(open);
    // An existing 0777 folder owned by the test must be tightened to the case's mode and still be
    // reported as kReady.
    fs::permissions(open, fs::perms::all);
    EXPECT_EQ(files_.MakeGuardedFolder(open.string(), c.sharing).outcome,
              GuardedFolder::Outcome::kReady);
    EXPECT_EQ(ModeOf(open), c.mode);
  }
}

TEST_F(GuardedFoldersPosix, LinksFilesAndForeignFoldersAreRefusedAndLeftAlone) {
  const fs::path target = temp_.path() / "target";
  fs::create_directories(target);
  fs::permissions(target, fs::perms::all);
  fs::create_directory_symlink(target, temp_.path() / "link");
  std::ofstream(temp_.path() / "file") << "x";
  const GuardedFolder link =
      files_.MakeGuardedFolder((temp_.path() / "link").string(), FolderSharing::kNobody);
  EXPECT_EQ(link.outcome, GuardedFolder::Outcome::kRefused);
  // The refusal happened without a chmod through the link, since the target keeps the 0777 set
  // above.
  EXPECT_EQ(ModeOf(target), 0777u) << "the link's target was not touched";
  EXPECT_EQ(
      files_.MakeGuardedFolder((temp_.path() / "file").string(), FolderSharing::kNobody).outcome,
      GuardedFolder::Outcome::kRefused);
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
  const fs::path foreign = temp_.path() / "foreign";
  PlantForeignFolder(foreign);
  const GuardedFolder refused = files_.MakeGuardedFolder(foreign.string(), FolderSharing::kNobody);
  EXPECT_EQ(refused.outcome, GuardedFolder::Outcome::kRefused);
  // The refusal's problem text names the owning uid, here 65534.
  EXPECT_NE(refused.problem.find("65534"), std::string::npos) << refused.problem;
  EXPECT_EQ(ModeOf(foreign), 0777u);
}

TEST_F(GuardedFoldersPosix, ARefusedFolderIsMovedAsideAndNothingIsFollowed) {
  const fs::path target = temp_.path() / "target";
  fs::create_directories(target);
  fs::create_directory_symlink(target, temp_.path() / "skiffline_vpn");
  // SecureFolder moves the refused entry aside and makes a real folder in its place; moved_to
  // tells where the entry went.
  const SecuredFolder secured =
      SecureFolder(files_, (temp_.path() / "skiffline_vpn").string(), FolderSharing::kNobody);
  ASSERT_EQ(secured.result.outcome, GuardedFolder::Outcome::kReady);
  EXPECT_FALSE(fs::is_symlink(temp_.path() / "skiffline_vpn"));
  EXPECT_EQ(ModeOf(temp_.path() / "skiffline_vpn"), 0700u);
  EXPECT_TRUE(fs::is_symlink(secured.moved_to)) << "the link itself was moved";
  // The target is empty, so nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(GuardedFoldersPosix, OwnerOnlyFilesAreCreatedWithoutFollowingLinks) {
  // With umask 0, a mode of 0600 must come from the creation call itself, since the umask would
  // otherwise hide extra bits; the old umask is restored right after.
  const mode_t previous = ::umask(0);
  const fs::path file = temp_.path() / "config.json";
  EXPECT_TRUE(files_.CreateOwnerOnlyFile(file.string(), "secret"));
  ::umask(previous);
  EXPECT_EQ(ModeOf(file), 0600u);
  // A dangling link at the name: the file it names is not created.
  fs::create_symlink(temp_.path() / "elsewhere", temp_.path() / "dangling");
  // Creating through the dangling link would make the file "elsewhere" as the link names it; the
  // call must fail instead.
  EXPECT_FALSE(files_.CreateOwnerOnlyFile((temp_.path() / "dangling").string(), "secret"));
  EXPECT_FALSE(fs::exists(temp_.path() / "elsewhere"));
  // Appending through a link does not reach its target either.
  std::ofstream(temp_.path() / "victim") << "kept";
  fs::create_symlink(temp_.path() / "victim", temp_.path() / "tunnel.log");
  EXPECT_FALSE(files_.AppendText((temp_.path() / "tunnel.log").string(), "record\n"));
  EXPECT_EQ(testing::ReadWholeFile(temp_.path() / "victim"), "kept");
  // The link is reported as kOther, neither a file nor a folder, because it is not followed.
  EXPECT_EQ(files_.KindOf((temp_.path() / "tunnel.log").string()), platform::EntryKind::kOther);
  std::vector<std::string> names = files_.FileNamesIn(temp_.path().string());
  // FileNamesIn gives no promised order, so the names are sorted before comparing; the links
  // "dangling" and "tunnel.log" must be absent.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "victim"})) << "links are left out";
}

TEST_F(GuardedFoldersPosix, ProxyConfigurationsAreOwnerOnlyInAnOwnerOnlyFolder) {
  const std::optional<std::string> path =
      proxy::WriteProxyTempConfig(files_, temp_.path().string(), "{\"outbounds\":[]}");
  ASSERT_TRUE(path);
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_EQ(ModeOf(temp_.path() / "skiffline"), 0700u);
  EXPECT_EQ(testing::ReadWholeFile(*path), "{\"outbounds\":[]}");
}

TEST_F(GuardedFoldersPosix, AForeignTemporaryFolderIsMovedAsideNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
  const fs::path planted = temp_.path() / "skiffline_vpn";
  PlantForeignFolder(planted);
  // The planted file must not be read, overwritten or removed by the preparation.
  std::ofstream(planted / "vpn_config_1.json") << "the planter's";
  testing::CapturedDiagnostics diagnostics;
  // The result is a new folder owned by the running account, at 0700 and empty, while the planted
  // one is moved aside.
  const std::optional<std::string> folder =
      PrepareTemporaryConfigFolder(files_, temp_.path().string(), "skiffline_vpn", IsTunConfigName);
  ASSERT_TRUE(folder);
  EXPECT_EQ(StatOf(*folder).st_uid, ::geteuid());
  EXPECT_EQ(ModeOf(*folder), 0700u);
  EXPECT_TRUE(fs::is_empty(*folder));
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    // rfind with position 0 tests for a prefix: moved-aside entries are named
    // "skiffline_vpn.refused-" followed by more text.
    if (entry.path().filename().string().rfind("skiffline_vpn.refused-", 0) != 0) continue;
    ++moved;
    EXPECT_EQ(StatOf(entry.path()).st_uid, kForeignUser);
    // Its content is the planter's business: not swept, not read.
    EXPECT_EQ(testing::ReadWholeFile(entry.path() / "vpn_config_1.json"), "the planter's");
  }
  // Exactly one folder was moved aside.
  EXPECT_EQ(moved, 1);
}

TEST_F(GuardedFoldersPosix, TheServicesLogLeavesAPlantedFolderAndItsLinksAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
  const fs::path base = temp_.path() / "corvane";
  PlantForeignFolder(base / "logs");
  // Both the base and its logs folder belong to the foreign account, so neither may be written
  // into.
  ASSERT_EQ(::chown(base.c_str(), kForeignUser, kForeignUser), 0);
  std::ofstream(temp_.path() / "victim") << "kept";
  fs::create_symlink(temp_.path() / "victim", base / "logs" / "tunnel.log");
  testing::CapturedDiagnostics diagnostics;
  // The four paths are the base folder, the log folder, the current log and the previous log;
  // kGuarded makes the writer secure these folders before writing.
  TunnelLogWriter writer(
      files_,
      {base.string(), (base / "logs").string(), (base / "logs/tunnel.log").string(),
       (base / "logs/tunnel.log.old").string()},
      std::chrono::system_clock::now, TunnelLogWriter::Folders::kGuarded);
  writer.Write("one");
  writer.Write("two");
  EXPECT_EQ(testing::ReadWholeFile(temp_.path() / "victim"), "kept");
  // Under root the base now has uid 0 and 0755, so the planted folder did not stay in place.
  EXPECT_EQ(StatOf(base).st_uid, 0u);
  EXPECT_EQ(ModeOf(base), 0755u);
  const std::string text = testing::ReadWholeFile(base / "logs" / "tunnel.log");
  EXPECT_NE(text.find("was refused"), std::string::npos) << text;
  // The log holds the refusal notice and the second record, which ends with " two" and a newline.
  EXPECT_NE(text.find(" two\n"), std::string::npos) << text;
  const auto lines = diagnostics.Lines();
  // Over two writes, the refusal reaches the diagnostics exactly once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("was refused") != std::string::npos;
                          }),
            1);
}

TEST_F(GuardedFoldersPosix, TheSocketIsNotPlacedInAFolderAnotherUserControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
  const fs::path folder = temp_.path() / "corvane";
  PlantForeignFolder(folder);
  platform::posix::UnixSocketTransport transport;
  // The socket path lies in a folder the foreign account controls, so Accept must not connect,
  // must report EACCES and must leave no socket file.
  auto listener = transport.Listen((folder / "CorvaneTunnel.sock").string());
  const platform::AcceptResult accepted = listener->Accept();
  EXPECT_NE(accepted.status, platform::AcceptResult::Status::kConnected);
  EXPECT_EQ(accepted.system_error, static_cast<std::uint32_t>(EACCES));
  EXPECT_FALSE(fs::exists(folder / "CorvaneTunnel.sock"));
}

}  // namespace
}  // namespace corvane
