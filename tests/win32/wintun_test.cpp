// The Wintun loader and the adapter list, run for real under Wine (and Windows): the loader
// against the stand-in wintun.dll builds, the adapter list against whatever the system reports.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/engine/tunnel_log.h"
#include "corvane/engine/wintun_holder.h"
#include "corvane/platform/platform.h"
#include "test_environment.h"
#include "win32/network_adapters.h"
#include "win32/paths.h"
#include "win32/wide_text.h"
#include "win32/wintun_loader.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ReadWholeFile;
using corvane::testing::TempDirectory;
using corvane::testing::win32::kNonAnsiName;
using corvane::testing::win32::Utf8;

// Each variant sits in its own subfolder of the test executable's folder, so both libraries keep
// the file name wintun.dll while having different paths.
std::string StandInDll(const char* variant) {
  return Win32Paths().ExecutableDirectory() + "\\" + variant + "\\wintun.dll";
}
std::string FullStandIn() { return StandInDll("wintun_fixture"); }
std::string StandInWithoutClose() { return StandInDll("wintun_fixture_missing_export"); }

// GetModuleHandleW only looks the module up and adds no reference, so checking never keeps a
// library loaded. The path must convert from UTF-8; every caller here passes one that does.
bool IsLoaded(const std::string& path) {
  return GetModuleHandleW(Utf8ToWide(path).value().c_str()) != nullptr;
}

// Sets a variable of this process (which the stand-in reads) for the test's duration.
class ScopedVariable {
 public:
  // SetEnvironmentVariableW changes only this process's block, which the library reads because it
  // is loaded into this same process. The name pointer is kept, not copied, so it must outlive the
  // object; string literals do.
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name_, value.c_str());
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  // A null value deletes the variable rather than restoring any earlier value, so a later test
  // finds it unset.
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// What the stand-in recorded, one call a line.
class CallRecord {
 public:
  // The fields are built in declaration order (directory_, then file_, then variable_), so file_
  // already holds the path when variable_ is built from it. Moving variable_ above file_ would
  // hand the library an unbuilt path.
  CallRecord() : variable_(L"CORVANE_WINTUN_FIXTURE_LOG", file_.wstring()) {}
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    std::istringstream text(ReadWholeFile(file_));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Removing the file after reading means the next Take returns only the calls made since this
    // one.
    fs::remove(file_);
    return lines;
  }

 private:
  TempDirectory directory_{"corvane-wintun-calls"};
  fs::path file_ = directory_.path() / "calls.txt";
  ScopedVariable variable_;
};

TEST(Win32WintunLoader, LoadsTheStandInAndReachesEachExport) {
  CallRecord record;
  const std::string path = FullStandIn();
  {
    WintunLoadResult loaded = Win32WintunLoader().Load(path);
    ASSERT_NE(loaded.module, nullptr) << path << ": error " << loaded.system_error;
    EXPECT_TRUE(IsLoaded(path));
    WintunModule& module = *loaded.module;
    ASSERT_TRUE(module.ResolveExports());

    // Opening before anything was created must fail with ERROR_FILE_NOT_FOUND, and the call is
    // still recorded as the first "open" line.
    const WintunCallResult missing = module.OpenAdapter("Corvane");
    EXPECT_EQ(missing.adapter, nullptr);
    EXPECT_EQ(missing.system_error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    const WintunCallResult created = module.CreateAdapter("Corvane", "Corvane WinTUN");
    ASSERT_NE(created.adapter, nullptr);
    const WintunCallResult opened = module.OpenAdapter("Corvane");
    ASSERT_NE(opened.adapter, nullptr);
    module.CloseAdapter(opened.adapter);
    module.CloseAdapter(created.adapter);
    // A null close must not reach the library: the record holds only two close lines for the three
    // calls.
    module.CloseAdapter(nullptr);

    // The trailing byte is not valid UTF-8. Both calls must fail before reaching the library,
    // since the record gains no line for them.
    const std::string not_utf8 = "Corvane\xff";
    EXPECT_EQ(module.OpenAdapter(not_utf8).system_error,
              static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(module.CreateAdapter("Corvane", not_utf8).system_error,
              static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
  }
  // Leaving the scope destroys the module, and this check shows the library's last reference went
  // with it.
  EXPECT_FALSE(IsLoaded(path)) << "destroying the module frees the library";
  EXPECT_EQ(record.Take(), (std::vector<std::string>{
                               "open Corvane",
                               "create Corvane,Corvane WinTUN,null",
                               "open Corvane",
                               "close Corvane",
                               "close Corvane",
                           }));
}

TEST(Win32WintunLoader, DefaultPlatformLoadsThroughIt) {
  WintunLoadResult loaded = DefaultPlatform().wintun.Load(FullStandIn());
  ASSERT_NE(loaded.module, nullptr) << "error " << loaded.system_error;
  EXPECT_TRUE(loaded.module->ResolveExports());
}

TEST(Win32WintunLoader, CreateFailureCarriesTheLibrarysError) {
  // The create export reports whatever number this variable holds, so the expected error is the
  // same text read back as a number.
  const ScopedVariable failing(L"CORVANE_WINTUN_FIXTURE_CREATE_ERROR", L"1168");
  WintunLoadResult loaded = Win32WintunLoader().Load(FullStandIn());
  ASSERT_NE(loaded.module, nullptr);
  ASSERT_TRUE(loaded.module->ResolveExports());
  const WintunCallResult created = loaded.module->CreateAdapter("Corvane", "Corvane WinTUN");
  EXPECT_EQ(created.adapter, nullptr);
  EXPECT_EQ(created.system_error, 1168u);
}

TEST(Win32WintunLoader, LibraryWithoutCloseResolvesNothing) {
  CallRecord record;
  WintunLoadResult loaded = Win32WintunLoader().Load(StandInWithoutClose());
  ASSERT_NE(loaded.module, nullptr) << "error " << loaded.system_error;
  // Resolution is all or nothing. Without the close export, open and create answer
  // ERROR_PROC_NOT_FOUND without calling the library, and the empty record confirms this.
  EXPECT_FALSE(loaded.module->ResolveExports());
  // Open and create exist in the library, but none of the three is used without the others.
  EXPECT_EQ(loaded.module->OpenAdapter("Corvane").system_error,
            static_cast<std::uint32_t>(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(loaded.module->CreateAdapter("Corvane", "Corvane WinTUN").system_error,
            static_cast<std::uint32_t>(ERROR_PROC_NOT_FOUND));
  loaded.module->CloseAdapter(nullptr);
  EXPECT_TRUE(record.Take().empty());
}

TEST(Win32WintunLoader, LoadsFromAFolderWithNonAnsiName) {
  TempDirectory directory("corvane-wintun-path");
  const fs::path folder = directory.path() / kNonAnsiName;
  fs::create_directories(folder);
  // The source is converted to a wide path so that the copy itself also goes through wide calls.
  fs::copy_file(Utf8ToWide(FullStandIn()).value(), folder / L"wintun.dll");
  const std::string path = Utf8(folder / L"wintun.dll");
  {
    WintunLoadResult loaded = Win32WintunLoader().Load(path);
    ASSERT_NE(loaded.module, nullptr) << "error " << loaded.system_error;
    EXPECT_TRUE(IsLoaded(path));
    EXPECT_TRUE(loaded.module->ResolveExports());
  }
  // The non-ANSI path must also be freed on destruction, which shows the same module was found
  // again by its wide name.
  EXPECT_FALSE(IsLoaded(path));
}

TEST(Win32WintunLoader, FailuresReportTheSystemError) {
  TempDirectory directory("corvane-wintun-bad");
  const fs::path not_an_image = directory.path() / "wintun.dll";
  std::ofstream(not_an_image, std::ios::binary) << "not a library";
  const struct {
    const char* name;
    std::string path;
    std::optional<std::uint32_t> error;  // nullopt: any error
  } cases[] = {
      {"missing file", directory.Utf8("absent\\wintun.dll"), ERROR_MOD_NOT_FOUND},
      {"not an image", Utf8(not_an_image), std::nullopt},
      {"a folder", directory.Utf8(), std::nullopt},
      {"empty path", "", ERROR_INVALID_PARAMETER},
      {"not UTF-8", directory.Utf8() + "\\\xc0\xaf.dll", ERROR_NO_UNICODE_TRANSLATION},
  };
  // Every case must give no module and a nonzero error; only the cases with a fixed error also
  // check its exact value.
  for (const auto& [name, path, error] : cases) {
    const WintunLoadResult loaded = Win32WintunLoader().Load(path);
    EXPECT_EQ(loaded.module, nullptr) << name;
    EXPECT_NE(loaded.system_error, 0u) << name;
    if (error) {
      EXPECT_EQ(loaded.system_error, *error) << name;
    }
  }
}

class FixedPaths final : public Paths {
 public:
  explicit FixedPaths(std::string program_directory)
      : program_directory_(std::move(program_directory)) {}
  TunnelLogLocation TunnelLog() override { return {}; }
  std::string ExecutableDirectory() override { return program_directory_; }

 private:
  std::string program_directory_;
};

// The holder on the real loader: the stand-in is copied into <working>\xray, with a working
// folder whose name no ANSI code page holds.
class WintunHolderOnWin32 : public ::testing::Test {
 protected:
  void Place(const std::string& library) {
    fs::create_directories(working_ / "xray");
    fs::copy_file(Utf8ToWide(library).value(), working_ / L"xray" / L"wintun.dll");
  }
  std::string PlacedPath() const { return Utf8(working_ / L"xray" / L"wintun.dll"); }
  // std::exchange hands back the collected lines and leaves lines_ empty, so each check sees only
  // what was logged since the last one.
  std::vector<std::string> TakeLines() { return std::exchange(lines_, {}); }

  TempDirectory directory_{"corvane-wintun-holder"};
  // working_ depends on directory_ and is declared after it, as is paths_.
  fs::path working_ = directory_.path() / kNonAnsiName;
  // record_ is declared before any holder a test builds, so the log variable is already set when
  // the library first loads.
  CallRecord record_;
  Win32WintunLoader loader_;
  FixedPaths paths_{directory_.Utf8("program")};
  std::vector<std::string> lines_;
  // The sink captures this and appends to lines_. lines_ is declared earlier, so it outlives the
  // sink during destruction.
  ScopedTunnelLogSink sink_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(WintunHolderOnWin32, CreatesHoldsReleasesAndReopens) {
  Place(FullStandIn());
  {
    WintunHolder holder(loader_, paths_, [this] { return Utf8(working_); });
    EXPECT_TRUE(holder.EnsurePersistentAdapter());
    EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                               "WintunHolder: loaded " + PlacedPath(),
                               "WintunHolder: persistent Corvane adapter ready",
                           }));
    EXPECT_EQ(record_.Take(),
              (std::vector<std::string>{"open Corvane", "create Corvane,Corvane WinTUN,null"}));

    // A second call while the adapter is held does nothing: it logs nothing and makes no call into
    // the library.
    EXPECT_TRUE(holder.EnsurePersistentAdapter());
    EXPECT_TRUE(TakeLines().empty());
    EXPECT_TRUE(record_.Take().empty());

    // A release closes only the adapter and keeps the library loaded, which the next check relies
    // on.
    holder.ReleaseForVpnSession();
    EXPECT_EQ(TakeLines(),
              (std::vector<std::string>{"WintunHolder: released adapter for VPN session"}));
    EXPECT_EQ(record_.Take(), (std::vector<std::string>{"close Corvane"}));
    EXPECT_TRUE(IsLoaded(PlacedPath())) << "the library stays loaded";

    // Still loaded, so the stand-in remembers the adapter: this time it is opened.
    EXPECT_TRUE(holder.EnsurePersistentAdapter());
    EXPECT_EQ(TakeLines(),
              (std::vector<std::string>{"WintunHolder: persistent Corvane adapter ready"}));
    EXPECT_EQ(record_.Take(), (std::vector<std::string>{"open Corvane"}));
  }
  // Destroying the holder closes the held adapter and frees the library, and it logs no line doing
  // so.
  EXPECT_EQ(record_.Take(), (std::vector<std::string>{"close Corvane"}));
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_FALSE(IsLoaded(PlacedPath()));
}

TEST_F(WintunHolderOnWin32, CreateFailureIsLoggedWithTheLibrarysError) {
  Place(FullStandIn());
  const ScopedVariable failing(L"CORVANE_WINTUN_FIXTURE_CREATE_ERROR", L"5");
  WintunHolder holder(loader_, paths_, [this] { return Utf8(working_); });
  EXPECT_FALSE(holder.EnsurePersistentAdapter());
  // Only the last line is checked. The number logged after the colon is the one the create export
  // was told to report.
  EXPECT_EQ(TakeLines().back(), "WintunHolder: could not create/open Corvane adapter: 5");
}

TEST_F(WintunHolderOnWin32, LibraryWithoutCloseIsFreedAgain) {
  Place(StandInWithoutClose());
  WintunHolder holder(loader_, paths_, [this] { return Utf8(working_); });
  EXPECT_FALSE(holder.EnsurePersistentAdapter());
  // With exports missing, the holder logs one line and unloads the library again, without calling
  // any export.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"WintunHolder: missing Wintun exports"}));
  EXPECT_FALSE(IsLoaded(PlacedPath()));
  EXPECT_TRUE(record_.Take().empty());
}

// The friendly names as the system lists them, read here with the backend's own call so that
// the test asserts on names this machine actually has.
std::vector<std::wstring> FriendlyNames() {
  constexpr ULONG kFlags =
      GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST;
  ULONG size = 0;
  // With a null buffer, the call only reports the size needed. Any other answer, including a
  // system with no adapters, yields an empty list.
  if (GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
    return {};
  }
  // ULONGLONG elements keep the buffer 8-byte aligned for IP_ADAPTER_ADDRESSES, and the +1 rounds
  // up. For example, a size of 100 gives 13 elements, which is 104 bytes.
  std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  // If the adapter set changes between the two calls, the size may no longer fit; the list is then
  // empty and the ASSERT below fails.
  if (GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, first, &size) != NO_ERROR) return {};
  std::vector<std::wstring> names;
  // The records form a singly linked list through Next, ending at null.
  for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter != nullptr; adapter = adapter->Next) {
    if (adapter->FriendlyName != nullptr) names.emplace_back(adapter->FriendlyName);
  }
  return names;
}

TEST(Win32NetworkAdapters, FindsListedAdaptersByExactFriendlyName) {
  const std::vector<std::wstring> names = FriendlyNames();
  for (const std::wstring& name : names) std::printf("adapter: %s\n", WideToUtf8(name).c_str());
  ASSERT_FALSE(names.empty()) << "the system lists no adapter at all";

  Win32NetworkAdapters adapters;
  for (const std::wstring& name : names) {
    const std::string utf8 = WideToUtf8(name);
    EXPECT_TRUE(adapters.Exists(utf8)) << utf8;
    // Friendly names compare case-sensitively: a case-changed twin is not found unless the
    // system lists it too.
    std::wstring twin = name;
    // Every letter's case is swapped. A name without letters stays unchanged, and the test below
    // then skips it.
    for (wchar_t& c : twin) c = std::iswupper(c) ? std::towlower(c) : std::towupper(c);
    if (twin != name && std::find(names.begin(), names.end(), twin) == names.end()) {
      EXPECT_FALSE(adapters.Exists(WideToUtf8(twin))) << WideToUtf8(twin);
    }
    // A trailing space must not match, so the lookup neither trims nor matches prefixes.
    EXPECT_FALSE(adapters.Exists(utf8 + " ")) << utf8;
  }
  EXPECT_FALSE(adapters.Exists("Corvane"));
  EXPECT_FALSE(adapters.Exists(""));
  EXPECT_FALSE(adapters.Exists("\xff"));
  // Both the given list and the default platform's list must report false on this machine.
  EXPECT_FALSE(IsWintunAdapterPresent(adapters));
  EXPECT_FALSE(IsWintunAdapterPresent()) << "the default platform's list agrees";
}

}  // namespace
}  // namespace corvane::platform::win32
