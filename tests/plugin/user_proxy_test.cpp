// The user's own proxy setting beside a proxy-mode session in the tunnel service, on the
// recording system proxy: the session's very options, a clear only of what was set and still
// stands, refusals, and calls from several threads at once.
#include "user_proxy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvane/engine/proxy/system_proxy_settings.h"
#include "corvane/engine/restore_undo.h"
#include "corvane/platform/platform.h"
#include "journal_doubles.h"
#include "test_environment.h"

namespace corvane::plugin {
namespace {

using platform::DescribeProxyOptions;
using platform::ProxyOption;

const std::string kCleared = "system proxy: flags=1";

std::string SetLine(std::uint16_t port) {
  return DescribeProxyOptions(proxy::SocksProxyOptions("localhost", port));
}

// A system whose setting cannot be read back: every clear of ours is made.
class WriteOnlySystemProxy final : public platform::SystemProxy {
 public:
  bool Apply(const std::vector<ProxyOption>& options) override { return recorded.Apply(options); }
  platform::RecordingSystemProxy recorded;
};

TEST(UserProxySetting, AppliesTheSessionsOwnOptionsAndClearsThem) {
  platform::RecordingSystemProxy system;
  UserProxySetting setting(system);
  EXPECT_EQ(setting.AppliedPort(), 0);
  ASSERT_TRUE(setting.Apply(10807));
  EXPECT_EQ(setting.AppliedPort(), 10807);
  EXPECT_EQ(system.Lines(), std::vector<std::string>{
                                "system proxy: flags=3 server=\"socks=localhost:10807\" bypass=\"" +
                                std::string(proxy::kProxyBypassList) + "\""});
  ASSERT_TRUE(setting.Clear());
  EXPECT_EQ(setting.AppliedPort(), 0);
  EXPECT_EQ(system.Lines(), (std::vector<std::string>{SetLine(10807), kCleared}));
}

// Each setting's undo is on the disk before the setting is made; the journal goes once the
// setting is cleared, or forgotten because someone changed it since.
TEST(UserProxySetting, JournalsEachSettingBeforeMakingIt) {
  testing::TempDirectory folder("corvane-user-proxy-journal");
  testing::ScriptedLiveness liveness;
  RestoreJournal journal(platform::DefaultPlatform().files, liveness, folder.Utf8("data"),
                         "user-proxy.journal");
  class JournalProbe final : public platform::SystemProxy {
   public:
    explicit JournalProbe(RestoreJournal& journal) : journal_(journal) {}
    bool Apply(const std::vector<ProxyOption>& options) override {
      seen.push_back(testing::ReadWholeFile(journal_.Path()));
      return recorded.Apply(options);
    }
    std::optional<std::vector<ProxyOption>> Query() override { return recorded.Query(); }
    platform::RecordingSystemProxy recorded;
    std::vector<std::string> seen;  // the journal as each Apply found it

   private:
    RestoreJournal& journal_;
  } system(journal);
  UserProxySetting setting(system, &journal);
  const std::string header = FormatJournalHeader(liveness.self) + "\n";
  ASSERT_TRUE(setting.Apply(10807));
  ASSERT_TRUE(setting.Apply(20808));
  ASSERT_TRUE(setting.Clear());
  EXPECT_EQ(system.seen, (std::vector<std::string>{
                             header + "system-proxy-clear 10807\n",
                             header + "system-proxy-clear 10807\nsystem-proxy-clear 20808\n",
                             header + "system-proxy-clear 10807\nsystem-proxy-clear 20808\n"}));
  EXPECT_FALSE(std::filesystem::exists(journal.Path()));

  ASSERT_TRUE(setting.Apply(10807));
  ASSERT_TRUE(system.recorded.Apply(proxy::DirectConnectionOptions()));  // the user's choice
  ASSERT_TRUE(setting.Clear());
  EXPECT_FALSE(std::filesystem::exists(journal.Path())) << "forgotten, and the journal with it";
}

// A user on a WPAD or PAC network keeps automatic detection and the configuration script after
// a session, also when the port changed on the way, and after a crash the journal's replay
// puts them back.
TEST(UserProxySetting, PutsBackTheUsersAutomaticDetectionAndScript) {
  const platform::ProxySetting users{platform::kProxyTypeDirect | platform::kProxyTypeAutoDetect |
                                         platform::kProxyTypeAutoProxyUrl,
                                     "", "", "http://wpad.corp.example/proxy.pac"};
  testing::TempDirectory folder("corvane-user-proxy-journal");
  testing::ScriptedLiveness liveness;
  RestoreJournal journal(platform::DefaultPlatform().files, liveness, folder.Utf8("data"),
                         "user-proxy.journal");
  platform::RecordingSystemProxy system;
  system.SetByUser(users);
  {
    UserProxySetting setting(system, &journal);
    ASSERT_TRUE(setting.Apply(10807));
    ASSERT_TRUE(setting.Apply(20808));
    EXPECT_EQ(ParseJournal(testing::ReadWholeFile(journal.Path())).entries,
              (std::vector<UndoEntry>{UndoEntry::ClearSystemProxy(10807, users),
                                      UndoEntry::ClearSystemProxy(20808, users)}))
        << "the new port puts back the user's setting, not the port before";
    ASSERT_TRUE(setting.Clear());
    EXPECT_EQ(proxy::SettingFromOptions(system.Query().value()), users);
    EXPECT_FALSE(std::filesystem::exists(journal.Path()));
  }

  // The plugin ends without its clear; the next process replays the journal it left.
  {
    UserProxySetting setting(system, &journal);
    ASSERT_TRUE(setting.Apply(10807));
    testing::ScriptedLiveness next;
    next.self = {4343, 888, "boot-now"};
    RestoreJournal replaying(platform::DefaultPlatform().files, next, folder.Utf8("data"),
                             "user-proxy.journal");
    platform::RecordingCommandRunner tools;
    EXPECT_EQ(replaying.ReplayLeftover([&](const UndoEntry& entry) {
      return ApplyUndo(entry, {tools, system});
    }),
              RestoreJournal::Replay::kReplayed);
    EXPECT_EQ(proxy::SettingFromOptions(system.Query().value()), users);
    const std::size_t made = system.Applied().size();
    EXPECT_TRUE(setting.Clear()) << "the setting is no longer ours: forgotten";
    EXPECT_EQ(system.Applied().size(), made);
  }
  EXPECT_EQ(proxy::SettingFromOptions(system.Query().value()), users);
}

TEST(UserProxySetting, TheSamePortIsAppliedOnceAndANewPortReplacesIt) {
  platform::RecordingSystemProxy system;
  UserProxySetting setting(system);
  ASSERT_TRUE(setting.Apply(10807));
  ASSERT_TRUE(setting.Apply(10807));
  ASSERT_TRUE(setting.Apply(20808));
  EXPECT_EQ(setting.AppliedPort(), 20808);
  ASSERT_TRUE(setting.Clear());
  EXPECT_EQ(system.Lines(), (std::vector<std::string>{SetLine(10807), SetLine(20808), kCleared}));
}

TEST(UserProxySetting, NeverTouchesASettingItDidNotMake) {
  platform::RecordingSystemProxy system;
  {
    UserProxySetting setting(system);
    EXPECT_TRUE(setting.Clear());
    EXPECT_TRUE(setting.Clear());
    EXPECT_FALSE(setting.Apply(0)) << "port 0 names no proxy";
    EXPECT_EQ(setting.AppliedPort(), 0);
  }
  EXPECT_TRUE(system.Lines().empty()) << "neither the clears nor the destruction wrote anything";
}

TEST(UserProxySetting, ASettingChangedSinceIsLeftAloneAndForgotten) {
  const std::vector<ProxyOption> changes[] = {
      proxy::SocksProxyOptions("localhost", 9999),  // another program's local proxy
      proxy::SocksProxyOptions("proxy.example", 10807),
      proxy::DirectConnectionOptions(),  // the user switched the proxy off
      {{ProxyOption::Kind::kProxyServer, 0, "http=corp:3128"}},
  };
  for (const std::vector<ProxyOption>& change : changes) {
    const std::string described = DescribeProxyOptions(change);
    platform::RecordingSystemProxy system;
    UserProxySetting setting(system);
    ASSERT_TRUE(setting.Apply(10807));
    ASSERT_TRUE(system.Apply(change));
    EXPECT_TRUE(setting.Clear()) << described;
    EXPECT_EQ(setting.AppliedPort(), 0) << described;
    EXPECT_EQ(system.Lines(), (std::vector<std::string>{SetLine(10807), described}))
        << "nothing written over " << described;
    ASSERT_TRUE(setting.Apply(10807)) << "a later session applies afresh";
    EXPECT_EQ(system.Lines().back(), SetLine(10807));
  }
}

TEST(UserProxySetting, WithoutReadBackWhatWasSetIsCleared) {
  WriteOnlySystemProxy system;
  UserProxySetting setting(system);
  ASSERT_TRUE(setting.Apply(10807));
  ASSERT_TRUE(setting.Clear());
  EXPECT_EQ(system.recorded.Lines(), (std::vector<std::string>{SetLine(10807), kCleared}));
}

TEST(UserProxySetting, RefusalsAreReportedAndRemembered) {
  platform::RecordingSystemProxy system;
  UserProxySetting setting(system);
  system.Refuse(true);
  EXPECT_FALSE(setting.Apply(10807));
  EXPECT_EQ(setting.AppliedPort(), 0);
  EXPECT_TRUE(setting.Clear()) << "nothing was set, so there is nothing to clear";

  system.Refuse(false);
  ASSERT_TRUE(setting.Apply(10807));
  system.Refuse(true);
  EXPECT_FALSE(setting.Apply(20808));
  EXPECT_EQ(setting.AppliedPort(), 10807) << "the refused port never replaced the one in force";
  EXPECT_FALSE(setting.Clear());
  EXPECT_EQ(setting.AppliedPort(), 10807) << "a refused clear is tried again later";
  system.Refuse(false);
  EXPECT_TRUE(setting.Clear());
  EXPECT_EQ(system.Lines(), (std::vector<std::string>{SetLine(10807), kCleared}));
}

TEST(UserProxySetting, DestructionClearsOnlyWhatIsStillSet) {
  platform::RecordingSystemProxy system;
  {
    UserProxySetting setting(system);
    ASSERT_TRUE(setting.Apply(10807));
  }
  EXPECT_EQ(system.Lines(), (std::vector<std::string>{SetLine(10807), kCleared}));
  {
    UserProxySetting setting(system);
    ASSERT_TRUE(setting.Apply(10807));
    ASSERT_TRUE(setting.Clear());
  }
  EXPECT_EQ(system.Lines().size(), 4u) << "no second clear at destruction";
}

// Workers of the plugin may apply and clear at the same time: each change is whole, so the
// recorded history never clears twice in a row, never sets the same port twice in a row, and
// the last clear leaves the setting direct.
TEST(UserProxySetting, ChangesFromSeveralThreadsNeverInterleave) {
  platform::RecordingSystemProxy system;
  UserProxySetting setting(system);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&setting, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 3 == 0) {
          setting.Clear();
        } else {
          setting.Apply(static_cast<std::uint16_t>(10000 + (i + t) % 2));
        }
        setting.AppliedPort();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(setting.Clear());

  const std::vector<std::string> lines = system.Lines();
  ASSERT_FALSE(lines.empty());
  // The last change puts back the setting from before the first: direct, with the texts an
  // earlier clear left (a clear switches the flags only).
  const auto last = platform::ParseProxyOptionsLine(lines.back());
  ASSERT_TRUE(last && !last->empty()) << lines.back();
  EXPECT_EQ(last->front(),
            (ProxyOption{ProxyOption::Kind::kFlags, platform::kProxyTypeDirect, {}}));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i], lines[i - 1]) << "change " << i << " repeats the one before";
  }
  EXPECT_EQ(system.Query().value()[0].flags, platform::kProxyTypeDirect);
}

}  // namespace
}  // namespace corvane::plugin
