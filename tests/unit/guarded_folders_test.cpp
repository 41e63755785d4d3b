/*
 * Tests the file-system work of a session start. Leftover temporary configuration files, known by
 * their name patterns, are swept by age from their folder. A file standing where that folder
 * should be is moved aside and reported. Owner-only files are only ever created new. The tunnel
 * log writer is checked in both of its folder kinds for keeping its log bounded and reporting once
 * when a folder stands where a log file should be. Every check goes through the default platform's
 * file system.
 */
#include "corvane/engine/guarded_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "captured_diagnostics.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The default platform's file system, used for every call under test.
platform::FileSystem& Files() { return platform::DefaultPlatform().files; }

// Writes `text` in binary mode, replacing what the file held.
void Plant(const fs::path& file, const std::string& text = "planted") {
  std::ofstream(file, std::ios::binary) << text;
}

// Tunnel names take one digit run; proxy names take one or two digit runs joined by "_" before
// ".json", or exactly two before ".part" with a leading dot. An empty run, a letter, a trailing
// "_", a third run or an extra suffix rejects the name.
TEST(TemporaryConfigNames, OnlyTheSessionsOwnPatternsCountAsLeftovers) {
  struct Case {
    const char* name;
    bool tun;
    bool proxy;
  };
  const Case cases[] = {
      {"vpn_config_1734443000123.json", true, false},
      {"xray_config_1734443000123.json", false, true},
      {"xray_config_1734443000123_7.json", false, true},
      {".xray_config_123456_2.part", false, true},
      {"vpn_config_.json", false, false},
      {"vpn_config_12a.json", false, false},
      {"vpn_config_123.json.bak", false, false},
      {"xray_config_12_.json", false, false},
      {".xray_config_123.part", false, false},
      {"xray_config_12_3_4.json", false, false},
      {"notes.txt", false, false},
      {"", false, false},
  };
  // Each name is checked against both patterns, so no name counts for both.
  for (const Case& c : cases) {
    EXPECT_EQ(IsTunConfigName(c.name), c.tun) << c.name;
    EXPECT_EQ(IsProxyConfigName(c.name), c.proxy) << c.name;
  }
}

// Last written `age` ago.
void Age(const fs::path& file, std::chrono::minutes age) {
  // Sets the write time back by `age` from the file clock's present.
  fs::last_write_time(file, fs::file_time_type::clock::now() - age);
}

// Files 11 minutes old are removed and one 9 minutes old is kept, so the age limit lies between
// the two.
TEST(TemporaryConfigFolder, RemovesOldFilesOfItsPatternAndNothingElse) {
  testing::TempDirectory temp("corvane-leftovers");
  const fs::path folder = temp.path() / "skiffline_vpn";
  fs::create_directories(folder);
  const std::chrono::minutes old(11);
  for (const char* name : {"vpn_config_1000.json", "vpn_config_1001.json", "user_notes.json",
                           "xray_config_1000.json"}) {
    Plant(folder / name);
    Age(folder / name, old);
  }
  // A folder of that name stays. The Windows C runtime cannot set a folder's time, so there only
  // files are aged (the sweep is the same code on both).
  fs::create_directories(folder / "vpn_config_2000.json");
  // The error is kept, not thrown, so the test runs on a platform where a folder's time cannot be
  // set.
  std::error_code folder_not_aged;
  fs::last_write_time(folder / "vpn_config_2000.json", fs::file_time_type::clock::now() - old,
                      folder_not_aged);
  // Another process's session that is starting right now: its core has yet to read this.
  Plant(folder / "vpn_config_3000.json");
  Age(folder / "vpn_config_3000.json", std::chrono::minutes(9));

  // Returns the folder's path on success; only names the given predicate accepts are candidates
  // for removal.
  const std::optional<std::string> prepared =
      PrepareTemporaryConfigFolder(Files(), temp.Utf8(), "skiffline_vpn", IsTunConfigName);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(fs::path(*prepared), folder);
  EXPECT_FALSE(fs::exists(folder / "vpn_config_1000.json"));
  EXPECT_FALSE(fs::exists(folder / "vpn_config_1001.json"));
  EXPECT_TRUE(fs::exists(folder / "user_notes.json"));
  EXPECT_TRUE(fs::exists(folder / "xray_config_1000.json"));
  // The folder is checked only where aging it worked; otherwise it would be too young to say
  // anything.
  if (!folder_not_aged) {
    EXPECT_TRUE(fs::is_directory(folder / "vpn_config_2000.json"));
  }
  EXPECT_TRUE(fs::exists(folder / "vpn_config_3000.json"));

  // Every start sweeps: the starting session's file, once old, goes at a later start.
  Age(folder / "vpn_config_3000.json", old);
  // Each preparation sweeps again, so the once-young file goes now that it is old.
  ASSERT_TRUE(PrepareTemporaryConfigFolder(Files(), temp.Utf8(), "skiffline_vpn", IsTunConfigName));
  EXPECT_FALSE(fs::exists(folder / "vpn_config_3000.json"));
}

// A regular file at the folder's name is not used as the folder: a folder is created in its place
// and the file survives under a new name.
TEST(TemporaryConfigFolder, AFileInThePlaceOfTheFolderIsMovedAsideNotUsed) {
  testing::TempDirectory temp("corvane-in-the-way");
  Plant(temp.path() / "skiffline", "not a folder");
  testing::CapturedDiagnostics diagnostics;
  const std::optional<std::string> prepared =
      PrepareTemporaryConfigFolder(Files(), temp.Utf8(), "skiffline", IsProxyConfigName);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(fs::is_directory(*prepared));
  // The file is kept, unchanged, under a new name next to it.
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    // rfind from position 0 tests for the "skiffline.refused-" prefix.
    if (entry.path().filename().string().rfind("skiffline.refused-", 0) == 0) {
      ++moved;
      EXPECT_EQ(testing::ReadWholeFile(entry.path()), "not a folder");
    }
  }
  // Exactly one file is moved aside, and one "was refused" line is reported.
  EXPECT_EQ(moved, 1);
  const auto lines = diagnostics.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("was refused") != std::string::npos;
                          }),
            1);
}

// An empty temporary directory gives no folder and one error line that begins "Error writing
// config file: ".
TEST(TemporaryConfigFolder, NoTemporaryDirectoryIsAnError) {
  testing::CapturedDiagnostics diagnostics;
  EXPECT_FALSE(PrepareTemporaryConfigFolder(Files(), "", "skiffline", IsProxyConfigName));
  ASSERT_EQ(diagnostics.Lines().size(), 1u);
  EXPECT_EQ(diagnostics.Lines()[0].rfind("Error writing config file: ", 0), 0u);
}

// Creation fails over an existing name and leaves the first contents in place.
TEST(OwnerOnlyFile, IsCreatedNewAndNeverOverAnExistingName) {
  testing::TempDirectory temp("corvane-owner-only");
  const std::string path = temp.Utf8("config.json");
  ASSERT_TRUE(Files().CreateOwnerOnlyFile(path, "{\"secret\":1}"));
  EXPECT_EQ(testing::ReadWholeFile(path), "{\"secret\":1}");
  EXPECT_FALSE(Files().CreateOwnerOnlyFile(path, "replacement"));
  EXPECT_EQ(testing::ReadWholeFile(path), "{\"secret\":1}");
  EXPECT_TRUE(Files().RemoveFile(path));
  EXPECT_FALSE(fs::exists(path));
}

// FileNamesIn lists files only, not folders, and RemoveFile refuses a folder.
TEST(EntryKinds, FilesFoldersAndAbsentNames) {
  testing::TempDirectory temp("corvane-kinds");
  Plant(temp.path() / "file");
  fs::create_directories(temp.path() / "folder");
  EXPECT_EQ(Files().KindOf(temp.Utf8("file")), platform::EntryKind::kFile);
  EXPECT_EQ(Files().KindOf(temp.Utf8("folder")), platform::EntryKind::kFolder);
  EXPECT_EQ(Files().KindOf(temp.Utf8("absent")), platform::EntryKind::kAbsent);
  const std::vector<std::string> names = Files().FileNamesIn(temp.Utf8());
  EXPECT_EQ(names, std::vector<std::string>{"file"});
  EXPECT_FALSE(Files().RemoveFile(temp.Utf8("folder")));
  EXPECT_TRUE(fs::is_directory(temp.path() / "folder"));
}

// Each test runs once for each folder kind of TunnelLogWriter.
class TunnelLogInTheWayTest : public ::testing::TestWithParam<TunnelLogWriter::Folders> {
 protected:
  // The location lists the base folder, the logs folder, the current log and its old generation,
  // all under the temporary directory.
  TunnelLogInTheWayTest()
      : location_{directory_.Utf8("Corvane"), directory_.Utf8("Corvane/logs"),
                  directory_.Utf8("Corvane/logs/tunnel.log"),
                  directory_.Utf8("Corvane/logs/tunnel.log.old")},
        writer_(Files(), location_, std::chrono::system_clock::now, GetParam()) {}

  testing::TempDirectory directory_{"corvane-log-way"};
  platform::TunnelLogLocation location_;
  TunnelLogWriter writer_;
};

// A folder at the old generation's name once stopped rotation for good and let the log grow
// without bound. Now the log starts over, and says so once.
TEST_P(TunnelLogInTheWayTest, AFolderAtTheOldGenerationsNameEmptiesTheLogInstead) {
  const fs::path logs = directory_.path() / "Corvane" / "logs";
  writer_.Write("first");
  fs::create_directories(logs / "tunnel.log.old" / "inside");
  testing::CapturedDiagnostics diagnostics;
  for (int round = 0; round < 2; ++round) {
    // Growing the log past kRotationThreshold makes the next write rotate; with a folder at the
    // old name, rotation cannot move the file aside.
    fs::resize_file(logs / "tunnel.log", TunnelLogWriter::kRotationThreshold + 1);
    writer_.Write("after rotation " + std::to_string(round));
    // The log starts over instead of growing, and this holds on the second round too.
    EXPECT_LT(fs::file_size(logs / "tunnel.log"), 1000u);
  }
  EXPECT_TRUE(fs::is_directory(logs / "tunnel.log.old" / "inside"));
  const std::string text = testing::ReadWholeFile(logs / "tunnel.log");
  EXPECT_NE(text.find("after rotation 1"), std::string::npos);
  const auto lines = diagnostics.Lines();
  ASSERT_EQ(lines.size(), 1u) << "reported once";
  EXPECT_NE(lines[0].find("tunnel.log.old is in the way"), std::string::npos) << lines[0];
}

// A folder at the log's own name makes writing fail; two writes still give one report, and nothing
// is written into the folder.
TEST_P(TunnelLogInTheWayTest, AFolderAtTheCurrentFilesNameIsReportedOnce) {
  fs::create_directories(directory_.path() / "Corvane" / "logs" / "tunnel.log");
  testing::CapturedDiagnostics diagnostics;
  writer_.Write("one");
  writer_.Write("two");
  const auto lines = diagnostics.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is not a file"), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::is_empty(directory_.path() / "Corvane" / "logs" / "tunnel.log"));
}

// kPlain and kGuarded must behave alike in both cases.
INSTANTIATE_TEST_SUITE_P(BothFolderKinds, TunnelLogInTheWayTest,
                         ::testing::Values(TunnelLogWriter::Folders::kPlain,
                                           TunnelLogWriter::Folders::kGuarded));

}  // namespace
}  // namespace corvane
