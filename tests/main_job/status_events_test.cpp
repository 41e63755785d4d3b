// The status events as the main job reads them, and the spread of their period.
#include "status_events.h"

#include <gtest/gtest.h>

#include "json_values.h"

namespace corvane::main_job {
namespace {

// ParseJson must yield a map, or std::get throws; each test string therefore has to be a JSON
// object. The raw text is kept alongside it.
HostLine Line(const std::string& json) {
  HostLine line;
  line.text = json;
  line.json = std::get<flutter::EncodableMap>(flutter_host::ParseJson(json));
  return line;
}

TEST(StatusEventsTest, ReadsTheSixStringsOfAnEvent) {
  // The six strings are, in order: seconds, up per second, down per second, total up, total down
  // and state; host_ms comes from "t". 5000000000 does not fit in 32 bits, so the totals must be
  // read as 64-bit.
  const std::optional<StatusEvent> tick =
      ReadStatusEvent(Line(R"({"t":2016,"channel":"skiffline/status","kind":"event",)"
                           R"("value":["3","116","4194511","120","5000000000","CONNECTED"]})"));
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->host_ms, 2016);
  EXPECT_EQ(tick->seconds, 3);
  EXPECT_EQ(tick->up_per_second, 116);
  EXPECT_EQ(tick->down_per_second, 4194511);
  EXPECT_EQ(tick->total_up, 120);
  EXPECT_EQ(tick->total_down, 5000000000);
  EXPECT_EQ(tick->state, "CONNECTED");
  // This tick names the status channel and counts three seconds; the two events below have no
  // channel and count zero seconds, and neither reads as periodic.
  EXPECT_TRUE(tick->periodic);

  const std::optional<StatusEvent> transition =
      ReadStatusEvent(Line(R"({"t":14,"kind":"event","value":["0","0","0","0","0","CONNECTED"]})"));
  ASSERT_TRUE(transition);
  EXPECT_FALSE(transition->periodic);
  const std::optional<StatusEvent> ended = ReadStatusEvent(
      Line(R"({"t":14,"kind":"event","value":["0","0","0","0","0","DISCONNECTED"]})"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, "DISCONNECTED");
  EXPECT_FALSE(ended->periodic);
}

TEST(StatusEventsTest, LinesThatAreNoStatusEventAreSkipped) {
  // In order: a reply rather than an event, five strings, a number among the strings, a
  // non-numeric count, a value that is not a list, and an event without "t".
  for (const char* json : {
           R"({"t":1,"kind":"reply","method":"stopVless","value":false})",
           R"({"t":1,"kind":"event","value":["0","0","0","0","CONNECTED"]})",
           R"({"t":1,"kind":"event","value":["0","0","0","0",5,"CONNECTED"]})",
           R"({"t":1,"kind":"event","value":["0","x","0","0","0","CONNECTED"]})",
           R"({"t":1,"kind":"event","value":"CONNECTED"})",
           R"({"kind":"event","value":["0","0","0","0","0","CONNECTED"]})",
       }) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(ReadStatusEvent(Line(json)));
  }
  // A plain log line has only text, with an empty json map.
  HostLine log;
  log.text = "[Skiffline] Plugin initialized";
  EXPECT_FALSE(ReadStatusEvent(log));
}

TEST(StatusEventsTest, SpreadOfTheIntervals) {
  // One timestamp gives no interval to measure.
  const PeriodSpread none = SpreadOfIntervals({1000});
  EXPECT_EQ(none.intervals, 0u);
  // Intervals of 1001, 998 and 1031 ms give a minimum of 998, a maximum of 1031 and a mean of 3030
  // / 3 = 1010.
  const PeriodSpread spread = SpreadOfIntervals({1000, 2001, 2999, 4030});
  EXPECT_EQ(spread.intervals, 3u);
  EXPECT_DOUBLE_EQ(spread.min_ms, 998);
  EXPECT_DOUBLE_EQ(spread.max_ms, 1031);
  EXPECT_DOUBLE_EQ(spread.mean_ms, 1010);
}

}  // namespace
}  // namespace corvane::main_job
