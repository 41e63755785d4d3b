// The spellings of one folder that only Windows has: letter case, forward slashes, the long-path
// prefix and 8.3 short names. A peer's executable path comes in whichever of them it was started
// with.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <string>

#include "test_environment.h"
#include "win32/file_system.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

TEST(Win32FileSystem, IdentityOfAFolderIsTheSameUnderEveryWindowsSpelling) {
  testing::TempDirectory root;
  const std::filesystem::path folder = root.path() / L"Corvane Tunnel Folder";
  ASSERT_TRUE(std::filesystem::create_directories(folder));
  const std::wstring path = folder.wstring();
  Win32FileSystem files;
  const std::optional<FileIdentity> identity = files.IdentityOf(WideToUtf8(path));
  ASSERT_TRUE(identity.has_value());

  std::wstring upper = path;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
  std::wstring slashes = path;
  std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
  std::wstring short_name(MAX_PATH, L'\0');
  short_name.resize(
      GetShortPathNameW(path.c_str(), short_name.data(), static_cast<DWORD>(short_name.size())));
  ASSERT_FALSE(short_name.empty()) << GetLastError();
  EXPECT_NE(short_name, path) << "no short name to compare with";

  for (const std::wstring& spelling :
       {upper, slashes, L"\\\\?\\" + path, short_name, path + L"\\"}) {
    EXPECT_EQ(files.IdentityOf(WideToUtf8(spelling)), identity) << WideToUtf8(spelling);
  }
  EXPECT_NE(files.IdentityOf(WideToUtf8(root.path().wstring())), identity);
}

}  // namespace
}  // namespace corvane::platform::win32
