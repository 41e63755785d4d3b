// The user's proxy setting as the main job reads it back from corvanectl's line.
#include "proxy_setting.h"

#include <gtest/gtest.h>

namespace corvane::main_job {
namespace {

TEST(ProxySettingTest, ReadsFlagsAndServerFromTheToolsLine) {
  struct Case {
    const char* line;
    bool parsed;
    bool proxied;
    const char* server;
  };
  const Case cases[] = {
      // Pointed at a session: the flags include "through the server".
      {"system proxy: flags=3 server=\"socks=localhost:10808\" bypass=\"<local>\"\r\n", true, true,
       "socks=localhost:10808"},
      // Direct, with the last server text still kept: not proxied.
      {"system proxy: flags=1 server=\"socks=localhost:10808\" bypass=\"\"", true, false,
       "socks=localhost:10808"},
      {"system proxy: flags=1 server=\"\" bypass=\"\"", true, false, ""},
      // Wine's own lines may come first.
      {"0024:fixme:something\nsystem proxy: flags=2 server=\"a:1\"", true, true, "a:1"},
      {"the proxy setting cannot be read", false, false, ""},
      {"system proxy: flags=x server=\"a:1\"", false, false, ""},
      {"system proxy: flags=3 server=\"unterminated", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ProxySetting> setting = ParseProxySetting(c.line);
    ASSERT_EQ(setting.has_value(), c.parsed);
    if (!setting) continue;
    EXPECT_EQ(setting->Proxied(), c.proxied);
    EXPECT_EQ(setting->server, c.server);
  }
}

TEST(ProxySettingTest, DescribesWhereTrafficGoes) {
  EXPECT_EQ((ProxySetting{3, "socks=localhost:1080"}).Describe(), "through socks=localhost:1080");
  EXPECT_EQ((ProxySetting{1, "socks=localhost:1080"}).Describe(), "direct");
}

}  // namespace
}  // namespace corvane::main_job
