// The statistics listing's line parser, the outbound-only sum and the API client's address.
#include "corvane/engine/proxy/proxy_stats.h"

#include <gtest/gtest.h>

#include <random>

#include "corvane/engine/proxy/xray_api_client.h"

namespace corvane::proxy {
namespace {

TEST(ParseStatsMembers, ReadsEachCounterAsTheLinesDescribeIt) {
  struct Case {
    const char* name;
    std::string output;
    StatsCounters counters;
  };
  // Each case pairs a raw listing with the map the line parser must produce: a name is read from
  // its own line, a value is read only after a name and from a colon onward, and a counter is
  // stored when a closing brace is reached, so a value seen before its name is lost and the name
  // keeps 0.
  const Case cases[] = {
      {"pretty-printed, one key per line",
       "{\n  \"stat\": [\n    {\n      \"name\": \"a>>>uplink\",\n      \"value\": 5\n    },\n"
       "    {\n      \"name\": \"b>>>downlink\",\n      \"value\": 7\n    }\n  ]\n}\n",
       {{"a>>>uplink", 5}, {"b>>>downlink", 7}}},
      {"a whole object on one line",
       "{\"stat\": [\n{\"name\": \"a>>>uplink\", \"value\": 5},\n{\"name\": \"b>>>downlink\", "
       "\"value\": 7}\n]}",
       {{"a>>>uplink", 5}, {"b>>>downlink", 7}}},
      {"value before name keeps the name's 0",
       "{\n\"value\": 9,\n\"name\": \"a\"\n}\n",
       {{"a", 0}}},
      {"a quoted value converts to 0", "{\n\"name\": \"a\",\n\"value\": \"12\"\n}\n", {{"a", 0}}},
      {"white space before the number, text after it",
       "{\n\"name\": \"a\",\n\"value\":   \t42abc\n}\n",
       {{"a", 42}}},
      {"the value is cut at its comma", "{\n\"name\": \"a\",\n\"value\": 3,4\n}\n", {{"a", 3}}},
      {"a negative value is kept as written",
       "{\n\"name\": \"a\",\n\"value\": -8\n}\n",
       {{"a", -8}}},
      {"a number beyond 64 bits reads as 0",
       "{\n\"name\": \"a\",\n\"value\": 99999999999999999999\n}\n",
       {{"a", 0}}},
      {"a later entry of the same name replaces the earlier",
       "{\"name\": \"a\", \"value\": 1}\n{\"name\": \"a\", \"value\": 2}\n",
       {{"a", 2}}},
      {"a carriage return stays in the line",
       "{\r\n\"name\": \"a\",\r\n\"value\": 6\r\n}\r\n",
       {{"a", 6}}},
      {"a name without its closing quote is no name", "{\n\"name\": \"a\n\"value\": 1\n}\n", {}},
      {"a counter without a closing brace is not stored",
       "{\n\"name\": \"a\",\n\"value\": 1\n",
       {}},
      {"no colon after the key", "{\n\"name\" \"a\"\n}\n", {}},
      {"nothing at all", "", {}},
      {"an error text", "failed to dial 127.0.0.1:10085: connection refused\n", {}},
  };
  // The case name is streamed into the failure message so a failing row can be identified among
  // the fifteen.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStatsMembers(c.output), c.counters) << c.name;
  }
}

// Three inputs check that size, stray bytes and a cut-off end neither stop nor corrupt parsing of
// the well-formed lines around them.
TEST(ParseStatsMembers, HugeBinaryOrTruncatedOutputIsReadAsFarAsItGoes) {
  std::string huge;
  // The loop stops once the text passes 3u << 20 = 3,145,728 bytes; the index makes each name
  // distinct so the map keeps every entry.
  for (int i = 0; huge.size() < (3u << 20); ++i) {
    huge += "{\n\"name\": \"outbound>>>o" + std::to_string(i) + ">>>traffic>>>uplink\",\n";
    huge += "\"value\": 1\n},\n";
  }
  // Every counter is an outbound uplink of 1, so the summed uplink equals the number of parsed
  // counters only if none were dropped or counted twice.
  EXPECT_EQ(SumOutboundTraffic(ParseStatsMembers(huge)).totals.uplink,
            ParseStatsMembers(huge).size());

  // A fixed seed of 7 gives the same 1 MiB of noise on every run; the cast keeps only the low byte
  // of each 32-bit draw.
  std::mt19937 random(7);
  std::string binary(1 << 20, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  // The valid line follows a newline, so it starts a fresh line after the noise and its downlink
  // 10 must still be found.
  binary += "\n{\"name\": \"outbound>>>proxy>>>traffic>>>downlink\", \"value\": 10}\n";
  EXPECT_EQ(SumOutboundTraffic(ParseStatsMembers(binary)).totals.downlink, 10u);

  // The text ends inside the value key with no closing brace, so no counter is stored.
  const std::string truncated = "{\n\"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n\"val";
  EXPECT_TRUE(ParseStatsMembers(truncated).empty());
}

TEST(SumOutboundTraffic, CountsEveryByteOnceThroughItsOutbound) {
  // The inbound 100 is the same traffic seen on the way in; only outbound names add, so the totals
  // are 120 and 300, not 220 and 300.
  const StatsCounters counters = {
      {"inbound>>>socks>>>traffic>>>uplink", 100},
      {"outbound>>>proxy>>>traffic>>>uplink", 120},
      {"outbound>>>proxy>>>traffic>>>downlink", 300},
  };
  const tun::TrafficReading reading = SumOutboundTraffic(counters);
  EXPECT_EQ(reading.totals.uplink, 120u);
  EXPECT_EQ(reading.totals.downlink, 300u);
  EXPECT_TRUE(reading.counter_found);
}

TEST(SumOutboundTraffic, SumsEveryOutboundByTheWordsInItsName) {
  struct Case {
    StatsCounters counters;
    std::uint64_t uplink, downlink;
    bool found;
  };
  // A name without uplink or downlink leaves counter_found false, a negative value adds 0 but
  // still sets it, and three INT64_MAX values exceed UINT64_MAX, so the sum saturates there
  // instead of wrapping.
  const Case cases[] = {
      {{{"outbound>>>proxy>>>traffic>>>uplink", 10}, {"outbound>>>direct>>>traffic>>>uplink", 5}},
       15,
       0,
       true},
      // "uplink" anywhere in the name counts, and wins over "downlink".
      {{{"outbound>>>uplink-downlink>>>x", 4}}, 4, 0, true},
      {{{"outbound>>>proxy>>>traffic>>>downlinks", 6}}, 0, 6, true},
      {{{"outbound>>>proxy>>>traffic>>>bytes", 6}}, 0, 0, false},
      {{{"user>>>a@b>>>traffic>>>uplink", 6}, {"inbound>>>api>>>traffic>>>downlink", 9}},
       0,
       0,
       false},
      {{{"outbound>>>proxy>>>traffic>>>uplink", -50}}, 0, 0, true},
      {{{"outbound>>>a>>>uplink", INT64_MAX},
        {"outbound>>>b>>>uplink", INT64_MAX},
        {"outbound>>>c>>>uplink", INT64_MAX}},
       UINT64_MAX,
       0,
       true},
      {{}, 0, 0, false},
  };
  for (const Case& c : cases) {
    const tun::TrafficReading reading = SumOutboundTraffic(c.counters);
    EXPECT_EQ(reading.totals.uplink, c.uplink);
    EXPECT_EQ(reading.totals.downlink, c.downlink);
    EXPECT_EQ(reading.counter_found, c.found);
  }
}

TEST(XrayApiClient, SplitsTheAddressAtItsFirstColon) {
  struct Case {
    std::string address;
    std::string host;
    int port;
  };
  // A missing, empty, non-numeric or out-of-range port falls back to 10085; leading blanks are
  // skipped and trailing text is ignored, so " 2000x" gives 2000, and "a:1:2" splits at the first
  // colon, with the digits stopping at the second.
  const Case cases[] = {
      {"127.0.0.1:10085", "127.0.0.1", 10085},
      {"127.0.0.1:43210", "127.0.0.1", 43210},
      {"localhost", "localhost", 10085},
      {"", "", 10085},
      {"127.0.0.1:abc", "127.0.0.1", 10085},
      {"127.0.0.1: 2000x", "127.0.0.1", 2000},
      {"127.0.0.1:", "127.0.0.1", 10085},
      {"a:1:2", "a", 1},
      {"127.0.0.1:99999999999", "127.0.0.1", 10085},
  };
  for (const Case& c : cases) {
    // The runner is never invoked here; construction alone splits the address.
    const XrayApiClient client(c.address, [](const std::string&) { return CoreCommandResult{}; });
    EXPECT_EQ(client.host(), c.host) << c.address;
    EXPECT_EQ(client.port(), c.port) << c.address;
  }
}

TEST(XrayApiClient, AsksForEveryCounterWithoutResetAndForTheVersionLine) {
  std::vector<std::string> asked;
  // The runner records each argument string, which lets the test check the exact command lines and
  // their order.
  const XrayApiClient client("127.0.0.1:10085", [&](const std::string& arguments) {
    asked.push_back(arguments);
    if (arguments == "version") {
      return CoreCommandResult{CoreCommandResult::Outcome::kCompleted,
                               "Xray 1.8.4 (Xray, Penetrates Everything.)\r\nmore\n"};
    }
    return CoreCommandResult{CoreCommandResult::Outcome::kCompleted,
                             "{\"name\": \"outbound>>>proxy>>>traffic>>>uplink\", \"value\": 3}\n"};
  });
  const XrayApiClient::StatsQuery query = client.QueryStats();
  EXPECT_EQ(query.outcome, CoreCommandResult::Outcome::kCompleted);
  EXPECT_EQ(query.counters, (StatsCounters{{"outbound>>>proxy>>>traffic>>>uplink", 3}}));
  EXPECT_EQ(client.QueryVersion(), "Xray 1.8.4 (Xray, Penetrates Everything.)");
  // The stats command names the address with -s and an empty pattern, so every counter is
  // requested and none is reset; the version keeps only the first line, with its carriage return
  // removed.
  EXPECT_EQ(asked, (std::vector<std::string>{"api statsquery -s 127.0.0.1:10085 -pattern \"\"",
                                             "version"}));

  // With a runner that never starts, the version comes back empty and the stats outcome is passed
  // through unchanged.
  const XrayApiClient silent("127.0.0.1:10085", [](const std::string&) {
    return CoreCommandResult{CoreCommandResult::Outcome::kNotStarted, ""};
  });
  EXPECT_EQ(silent.QueryVersion(), "");
  EXPECT_EQ(silent.QueryStats().outcome, CoreCommandResult::Outcome::kNotStarted);
}

}  // namespace
}  // namespace corvane::proxy
