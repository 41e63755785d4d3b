// What a file or folder is, whatever path leads to it: the peer check of the tunnel service
// stands on this.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/engine/utf8_path.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"

namespace corvane::platform {
namespace {

std::string Join(const std::string& folder, const std::string& name) {
  return folder + static_cast<char>(std::filesystem::path::preferred_separator) + name;
}

TEST(FileIdentity, OneFolderHasOneIdentityHoweverItsPathIsSpelled) {
  testing::TempDirectory root;
  // Outside the ANSI code page as well: paths stay UTF-8 until the system call.
  const std::filesystem::path folder_path = root.path() / std::filesystem::path(u8"Корвейн");
  ASSERT_TRUE(std::filesystem::create_directories(folder_path / "sub"));
  std::filesystem::create_directories(root.path() / "sibling");
  { std::ofstream(folder_path / "app.exe"); }
  const std::string folder = Utf8FromPath(folder_path);
  FileSystem& files = DefaultPlatform().files;

  const std::optional<FileIdentity> identity = files.IdentityOf(folder);
  ASSERT_TRUE(identity.has_value());
  for (const std::string& spelling : {Join(folder, "."), Join(Join(folder, "sub"), "..")}) {
    EXPECT_EQ(files.IdentityOf(spelling), identity) << spelling;
  }
  for (const std::string& other :
       {root.Utf8("sibling"), Join(folder, "sub"), Join(folder, "app.exe"), root.Utf8()}) {
    const std::optional<FileIdentity> found = files.IdentityOf(other);
    ASSERT_TRUE(found.has_value()) << other;
    EXPECT_NE(*found, *identity) << other;
  }
  EXPECT_EQ(files.IdentityOf(root.Utf8("missing")), std::nullopt);
  EXPECT_EQ(files.IdentityOf(""), std::nullopt);
  EXPECT_EQ(files.IdentityOf(folder + std::string(1, '\0') + "x"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
