/*
 * Tests PosixNetworkAdapters::Exists, which is true for a real interface name such as "lo" or for
 * a registry entry: a file named after the adapter, inside the directory taken from
 * kAdapterRegistryVariable, that holds the id of a live process. ScopedRegistry points the
 * variable at a temporary folder for one test and puts the earlier value back afterwards, and
 * ExitedProcessId supplies an id known to be dead. The same file checks the registry's default
 * directory and that the unavailable Wintun loader fails every load with ENOSYS.
 */
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "corvane/engine/wintun_holder.h"
#include "corvane/platform/platform.h"
#include "posix/network_adapters.h"
#include "posix/wintun_loader.h"
#include "test_environment.h"

namespace corvane::platform::posix {
namespace {

namespace fs = std::filesystem;

// Points the registry at `directory` (unset when nullopt) for the test's duration.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(const std::optional<std::string>& directory) {
    // The old value is copied before any change, so the destructor can restore it; when the
    // variable was absent, previous_ stays empty and the variable is unset again.
    if (const char* old = std::getenv(kAdapterRegistryVariable)) previous_ = old;
    if (directory) {
      ::setenv(kAdapterRegistryVariable, directory->c_str(), 1);
    } else {
      ::unsetenv(kAdapterRegistryVariable);
    }
  }
  // Copying is deleted because two copies would both restore the variable in their destructors.
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
  ~ScopedRegistry() {
    if (previous_) {
      ::setenv(kAdapterRegistryVariable, previous_->c_str(), 1);
    } else {
      ::unsetenv(kAdapterRegistryVariable);
    }
  }

 private:
  std::optional<std::string> previous_;
};

void Write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The id of a process that has ended and been reaped: nothing lives under it (until the system
// reuses it, which is far off on any machine a test runs on).
pid_t ExitedProcessId() {
  const pid_t child = ::fork();
  // _exit ends the child at once, without running the test runner's exit handlers or destructors
  // in the forked copy.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(PosixNetworkAdapters, FindsTheLoopbackInterfaceByExactName) {
  testing::TempDirectory registry;
  const ScopedRegistry scoped(registry.Utf8());
  PosixNetworkAdapters adapters;
  EXPECT_TRUE(adapters.Exists("lo"));
  // Matching is exact: a different case, a trailing space or an empty name all fail.
  EXPECT_FALSE(adapters.Exists("LO"));
  EXPECT_FALSE(adapters.Exists("lo "));
  EXPECT_FALSE(adapters.Exists(""));
  EXPECT_FALSE(adapters.Exists("Corvane"));
}

TEST(PosixNetworkAdapters, RegistryEntryCountsWhileItsProcessLives) {
  testing::TempDirectory registry;
  const ScopedRegistry scoped(registry.Utf8());
  PosixNetworkAdapters adapters;
  const std::string self = std::to_string(::getpid());
  const struct {
    const char* text;
    bool counts;
  } cases[] = {
      {"", false},    {"0", false}, {"-1", false}, {"12x", false}, {"99999999999999999999", false},
      {"   ", false},
  };
  for (const auto& [text, counts] : cases) {
    Write(registry.path() / "Corvane", text);
    EXPECT_EQ(adapters.Exists("Corvane"), counts) << '"' << text << '"';
  }
  Write(registry.path() / "Corvane", self);
  EXPECT_TRUE(adapters.Exists("Corvane"));
  // With the entry present, IsWintunAdapterPresent also answers true for these adapters.
  EXPECT_TRUE(IsWintunAdapterPresent(adapters));
  EXPECT_FALSE(adapters.Exists("corvane")) << "names are case-sensitive";
  Write(registry.path() / "Corvane", " " + self + "\n");
  EXPECT_TRUE(adapters.Exists("Corvane")) << "white space around the id is allowed";

  // The entry's process has ended, so the same file no longer counts.
  Write(registry.path() / "Corvane", std::to_string(ExitedProcessId()));
  EXPECT_FALSE(adapters.Exists("Corvane"));
  EXPECT_FALSE(IsWintunAdapterPresent(adapters));
}

TEST(PosixNetworkAdapters, ProcessOfAnotherUserStillCounts) {
  // Process 1 is alive; an unprivileged test may not signal it (EPERM), which still counts.
  testing::TempDirectory registry;
  const ScopedRegistry scoped(registry.Utf8());
  // Signalling process 1 without privilege fails with EPERM, which still shows the process exists.
  Write(registry.path() / "Corvane", "1");
  EXPECT_TRUE(PosixNetworkAdapters().Exists("Corvane"));
}

TEST(PosixNetworkAdapters, NamesThatLeaveTheRegistryNeverMatch) {
  testing::TempDirectory registry;
  // The registry is the "inner" folder, so "outside" lies one level above it.
  const ScopedRegistry scoped(registry.Utf8("inner"));
  fs::create_directories(registry.path() / "inner");
  const std::string self = std::to_string(::getpid());
  Write(registry.path() / "outside", self);
  PosixNetworkAdapters adapters;
  EXPECT_FALSE(adapters.Exists("../outside"));
  EXPECT_FALSE(adapters.Exists(".."));
  // The 9-character name holds an embedded NUL; it must not be cut down to "Corvane".
  EXPECT_FALSE(adapters.Exists(std::string("Corvane\0x", 9)));
  // A folder named like an adapter is not an entry.
  fs::create_directories(registry.path() / "inner" / "Corvane");
  EXPECT_FALSE(adapters.Exists("Corvane"));
}

TEST(PosixNetworkAdapters, MissingRegistryMeansNoEntries) {
  testing::TempDirectory parent;
  // A directory that was never created means there are no entries, and no failure either.
  const ScopedRegistry scoped(parent.Utf8("never-created"));
  PosixNetworkAdapters adapters;
  EXPECT_FALSE(adapters.Exists("Corvane"));
  EXPECT_TRUE(adapters.Exists("lo")) << "interfaces are still listed";
}

TEST(PosixNetworkAdapters, RegistryDirectoryComesFromTheEnvironment) {
  {
    const ScopedRegistry unset(std::nullopt);
    EXPECT_EQ(AdapterRegistryDirectory(), "/var/tmp/corvane/adapters");
  }
  {
    // An empty value is treated like an unset one and falls back to the default.
    const ScopedRegistry empty{std::string()};
    EXPECT_EQ(AdapterRegistryDirectory(), "/var/tmp/corvane/adapters");
  }
  const ScopedRegistry set(std::string("/some/where"));
  EXPECT_EQ(AdapterRegistryDirectory(), "/some/where");
}

TEST(UnavailableWintunLoader, EveryLoadFailsWithNotImplemented) {
  UnavailableWintunLoader loader;
  for (WintunLoader* const subject :
       {static_cast<WintunLoader*>(&loader), &DefaultPlatform().wintun}) {
    for (const std::string path : {"/usr/lib/wintun.dll", "", "wintun.dll"}) {
      const WintunLoadResult loaded = subject->Load(path);
      EXPECT_EQ(loaded.module, nullptr);
      EXPECT_EQ(loaded.system_error, static_cast<std::uint32_t>(ENOSYS));
    }
  }
}

}  // namespace
}  // namespace corvane::platform::posix
