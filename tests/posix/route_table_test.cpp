/*
 * Checks how the text of a Linux IPv4 routing table becomes a list of routes and how a default
 * gateway is chosen from them: first on fixed and malformed tables, then on the host's live table
 * and on a path that cannot be read.
 */
#include "posix/route_table.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "corvane/engine/network_probes.h"

namespace corvane::platform::posix {
namespace {

TEST(ParseProcNetRoute, ReadsAddressesPrefixesAndMetrics) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "down0\t00000000\t0100000A\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"  // not up
      "junk\tzz\n";
  const std::vector<Ipv4Route> routes = ParseProcNetRoute(table);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].gateway, (Ipv4Address{192, 0, 2, 1}));
  EXPECT_EQ(routes[0].prefix_length, 0);
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_EQ(routes[1].destination, (Ipv4Address{192, 0, 2, 0}));
  EXPECT_EQ(routes[1].prefix_length, 24);
  EXPECT_EQ(routes[2].gateway, (Ipv4Address{192, 168, 1, 1}));
  // Of the two default routes that are up, metric 100 wins over 600; down0's metric 1 never
  // competes because that route was not parsed.
  EXPECT_EQ(PickDefaultGateway(routes), "192.0.2.1");
}

TEST(ParseProcNetRoute, SurvivesAnyText) {
  for (const std::string& text : {std::string(), std::string("\n\n\n"), std::string("x\ny\0z", 5),
                                  std::string("h\neth0 FFFFFFFFFF 0 3 0 0 0 0")}) {
    // Empty text, blank lines, an embedded NUL and a line with a ten-digit destination and
    // space-separated fields all parse to no routes.
    EXPECT_TRUE(ParseProcNetRoute(text).empty());
  }
}

TEST(ProcRouteTable, AgreesWithTheHostsRoutingTools) {
  const char* expected = std::getenv("CORVANE_EXPECTED_GATEWAY");
  if (expected == nullptr) GTEST_SKIP() << "CORVANE_EXPECTED_GATEWAY is not set";
  ProcRouteTable table;
  EXPECT_EQ(PickDefaultGateway(table.Ipv4Routes()), expected);
}

TEST(ProcRouteTable, AnUnreadableTableIsEmpty) {
  ProcRouteTable table("/nonexistent/corvane/route");
  EXPECT_TRUE(table.Ipv4Routes().empty());
}

}  // namespace
}  // namespace corvane::platform::posix
