#pragma once

// What the plugin's session tests read from a host run: the status events, and the checks of a
// connection whose totals come from a core carrying traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "eventually.h"
#include "host_run.h"

namespace corvane::testing {

// Flutter takes channel messages (events above all) only on the platform thread: the host
// reports every other send as a line of its own.
inline void ExpectEverySendOnThePlatformThread(const HostRun& run) {
  for (const HostLine& line : run.Where("off_thread")) {
    ADD_FAILURE() << "sent off the platform thread on " << line.Text("channel") << ": "
                  << line.Text("sent");
  }
}

inline std::int64_t StatusNumber(const flutter::EncodableList& list, std::size_t index) {
  return std::stoll(std::get<std::string>(list.at(index)));
}

inline std::string StatusState(const flutter::EncodableList& list) {
  return std::get<std::string>(list.back());
}

inline std::vector<flutter::EncodableList> StatusEvents(const HostRun& run) {
  std::vector<flutter::EncodableList> events;
  for (const HostLine& line : run.Where("event")) {
    events.push_back(std::get<flutter::EncodableList>(line["value"]));
  }
  return events;
}

// Waits, within `bound`, until a host that runs a script through RunHostScript in `run_directory`
// has written a status event whose state is `state`; true once it has.
inline bool AwaitHostStatus(const TempDirectory& run_directory, const std::string& state,
                            std::chrono::seconds bound) {
  return Eventually(
      [&] {
        return ReadWholeFile(run_directory.path() / "lines.jsonl").find("\"" + state + "\"]") !=
               std::string::npos;
      },
      bound, std::chrono::milliseconds(100));
}

// A proxy-mode core configuration: a SOCKS inbound on `socks_port` and direct outbounds.
inline std::string ProxyModeConfiguration(std::uint16_t socks_port) {
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "in_proxy", "listen": "127.0.0.1", "port": )" +
         std::to_string(socks_port) +
         R"(, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}]
})";
}

// A whole connection seen by a listener: the initial list, "CONNECTING", periodic lists that
// say "CONNECTING" until the tunnel is ready (TUN mode) and "CONNECTED" from then on, with totals
// that never shrink, and "DISCONNECTED" last. Returns the largest total seen.
inline std::int64_t ExpectConnectionWithGrowingTotals(
    const std::vector<flutter::EncodableList>& events) {
  EXPECT_GE(events.size(), 4u);
  if (events.size() < 4) return 0;
  EXPECT_EQ(StatusState(events[0]), "DISCONNECTED");
  EXPECT_EQ(StatusState(events[1]), "CONNECTING");
  EXPECT_EQ(StatusState(events.back()), "DISCONNECTED");
  std::int64_t last_total = 0;
  std::int64_t most = 0;
  bool ready = false;
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string state = StatusState(events[i]);
    ready = ready || state == "CONNECTED";
    EXPECT_EQ(state, ready ? "CONNECTED" : "CONNECTING");
    const std::int64_t total = StatusNumber(events[i], 3) + StatusNumber(events[i], 4);
    EXPECT_GE(total, last_total);
    last_total = total;
    most = std::max(most, total);
  }
  EXPECT_TRUE(ready) << "never connected";
  return most;
}

}  // namespace corvane::testing
