// The user's own proxy setting through WinINet itself (under Wine: the test prefix's setting),
// read back with InternetQueryOptionW as any application would see it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/proxy/system_proxy_settings.h"
#include "user_proxy.h"
#include "user_proxy_setting_lock.h"
#include "win32/wininet_system_proxy.h"

namespace corvane::plugin {
namespace {

using platform::ProxyOption;
using platform::win32::WinInetSystemProxy;

class UserProxySettingWinInetTest : public ::testing::Test {
 protected:
  // Starts and leaves the prefix with a direct connection, whatever a test did.
  void SetUp() override { ASSERT_TRUE(wininet_.Apply(proxy::DirectConnectionOptions())); }
  void TearDown() override { wininet_.Apply(proxy::DirectConnectionOptions()); }

  // The flags and the server text as WinINet reports them now.
  std::vector<ProxyOption> ReadBack() {
    std::optional<std::vector<ProxyOption>> read = wininet_.Query();
    EXPECT_TRUE(read);
    return read.value_or(std::vector<ProxyOption>(4));
  }
  bool ThroughProxy() { return (ReadBack()[0].flags & platform::kProxyTypeProxy) != 0; }

  // Held from before the first change to after the last (members go in reverse order).
  testing::UserProxySettingLock lock_;
  WinInetSystemProxy wininet_;
};

TEST_F(UserProxySettingWinInetTest, SetForTheSessionsPortAndCleared) {
  UserProxySetting setting(wininet_);
  ASSERT_TRUE(setting.Apply(10807));
  EXPECT_TRUE(ThroughProxy());
  EXPECT_EQ(ReadBack()[1].text, "socks=localhost:10807");

  ASSERT_TRUE(setting.Clear());
  EXPECT_FALSE(ThroughProxy());
  EXPECT_EQ(setting.AppliedPort(), 0);
}

TEST_F(UserProxySettingWinInetTest, DestructionClearsWhatIsStillSet) {
  {
    UserProxySetting setting(wininet_);
    ASSERT_TRUE(setting.Apply(20808));
    ASSERT_TRUE(ThroughProxy());
  }
  EXPECT_FALSE(ThroughProxy());
}

TEST_F(UserProxySettingWinInetTest, AProxyTheUserChoseSinceStaysInForce) {
  UserProxySetting setting(wininet_);
  ASSERT_TRUE(setting.Apply(10807));
  ASSERT_TRUE(wininet_.Apply(proxy::SocksProxyOptions("localhost", 9050)));
  EXPECT_TRUE(setting.Clear());
  EXPECT_TRUE(ThroughProxy()) << "the user's own proxy was switched off";
  EXPECT_EQ(ReadBack()[1].text, "socks=localhost:9050");
  EXPECT_EQ(setting.AppliedPort(), 0);
}

TEST_F(UserProxySettingWinInetTest, ADirectConnectionTheUserChoseSinceIsNotWrittenAgain) {
  UserProxySetting setting(wininet_);
  ASSERT_TRUE(setting.Apply(10807));
  ASSERT_TRUE(wininet_.Apply(proxy::DirectConnectionOptions()));
  // Whether the clear wrote anything cannot be seen in a direct setting; what counts is that it
  // knows the setting is no longer its own and leaves a proxy set later alone.
  EXPECT_TRUE(setting.Clear());
  EXPECT_EQ(setting.AppliedPort(), 0);
  ASSERT_TRUE(wininet_.Apply(proxy::SocksProxyOptions("localhost", 10807)));
  EXPECT_TRUE(setting.Clear());
  EXPECT_TRUE(ThroughProxy()) << "a setting made by someone else was cleared";
}

// The user's own setting, as far as this system keeps it, comes back after the session, also
// when the port changed on the way.
TEST_F(UserProxySettingWinInetTest, TheUsersOwnSettingComesBack) {
  const platform::ProxySetting users{platform::kProxyTypeDirect | platform::kProxyTypeAutoDetect |
                                         platform::kProxyTypeAutoProxyUrl,
                                     "proxy.corp.example:3128", "<local>",
                                     "http://wpad.corp.example/proxy.pac"};
  ASSERT_TRUE(wininet_.Apply(proxy::RestoreOptions(users)));
  const std::optional<platform::ProxySetting> before = proxy::SettingFromOptions(ReadBack());
  ASSERT_TRUE(before);
  {
    UserProxySetting setting(wininet_);
    ASSERT_TRUE(setting.Apply(10807));
    ASSERT_TRUE(setting.Apply(20808));
    EXPECT_TRUE(ThroughProxy());
    ASSERT_TRUE(setting.Clear());
  }
  EXPECT_EQ(proxy::SettingFromOptions(ReadBack()), before);
  EXPECT_EQ(ReadBack()[1].text, "proxy.corp.example:3128");
}

}  // namespace
}  // namespace corvane::plugin
