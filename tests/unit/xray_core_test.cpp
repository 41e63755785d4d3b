/*
 * Pins the exact command lines the xray helpers build: the core and config paths in double quotes,
 * followed by the arguments for validation, a session, the version and the stats and API one-shot
 * queries.
 */
#include "corvane/engine/xray_core.h"

#include <gtest/gtest.h>

namespace corvane::xray {
namespace {

// Paths with spaces show the quoting keeps each path as one argument; the proxy query passes its
// pattern as an empty quoted string.
TEST(XrayCore, CommandLinesAreExact) {
  const std::string core = "C:\\Program Files\\Corvane\\xray\\xray.exe";
  const std::string config = "C:\\Users\\A\\AppData\\Local\\Temp\\skiffline_vpn\\vpn_config_1.json";
  EXPECT_EQ(ValidationCommandLine(core, config),
            "\"" + core + "\" run -test -config \"" + config + "\"");
  EXPECT_EQ(SessionCommandLine(core, config), "\"" + core + "\" -config \"" + config + "\"");
  EXPECT_EQ(VersionCommandLine(core), "\"" + core + "\" -version");
  EXPECT_EQ(OneShotCommandLine(core, TunStatsQueryArguments()),
            "\"" + core + "\" api statsquery -server=127.0.0.1:10086");
  EXPECT_EQ(OneShotCommandLine(core, ProxyStatsQueryArguments("127.0.0.1", 10085)),
            "\"" + core + "\" api statsquery -s 127.0.0.1:10085 -pattern \"\"");
  EXPECT_EQ(OneShotCommandLine(core, kApiVersionArguments), "\"" + core + "\" version");
}

}  // namespace
}  // namespace corvane::xray
