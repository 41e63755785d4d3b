// Which recorded network changes the main job counts as undone.
#include "network_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::main_job {
namespace {

// `changes` is the expected count of recorded changes; `left_changed` lists the expected reports
// in journal order.
struct JournalCase {
  const char* name;
  std::string journal;
  int changes;
  std::vector<std::string> left_changed;
};

// Seven lines, but the session counts five changes: the leading route DELETE precedes any
// addition, and the "set dns" line is neither counted nor reported, while the "add dns" line is.
const std::string kTunSession =
    "route DELETE 10.0.0.0\n"
    "route ADD 10.0.0.0 MASK 255.0.0.0 192.0.2.1 METRIC 1\n"
    "route ADD 203.0.113.7 MASK 255.255.255.255 192.0.2.1 METRIC 1\n"
    "netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1\n"
    "netsh interface ipv6 add route ::/0 \"Corvane\" metric=1 store=active\n"
    "netsh interface ipv4 set dns name=\"Corvane\" static 8.8.8.8 primary validate=no\n"
    "netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 validate=no\n";

TEST(NetworkJournalTest, EachAdditionNeedsALaterDeletionOfItsTarget) {
  // The undone session deletes in a different order from the additions, and one line ends in
  // "\r\n", yet nothing is left; "delete dns ... all" undoes the added DNS server. Each unmatched
  // addition is reported as "never deleted: " followed by its line. A deletion must come later and
  // name the same target; the IPv4 default route does not cover the IPv6 one. For the proxy,
  // either order counts one change, and only a final proxied setting is reported. Ending instances
  // and enabling the interface count as nothing.
  const std::vector<JournalCase> cases = {
      {"empty", "", 0, {}},
      {"a whole session undone",
       kTunSession + "netsh interface ipv6 delete route ::/0 \"Corvane\" store=active\n"
                     "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"\r\n"
                     "route DELETE 203.0.113.7\n"
                     "route DELETE 10.0.0.0\n"
                     "netsh interface ipv4 delete dns name=\"Corvane\" all\n",
       5,
       {}},
      {"nothing undone",
       kTunSession,
       5,
       {"never deleted: route ADD 10.0.0.0 MASK 255.0.0.0 192.0.2.1 METRIC 1",
        "never deleted: route ADD 203.0.113.7 MASK 255.255.255.255 192.0.2.1 METRIC 1",
        "never deleted: netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1",
        "never deleted: netsh interface ipv6 add route ::/0 \"Corvane\" metric=1 store=active",
        "never deleted: netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 "
        "validate=no"}},
      {"the IPv4 default route's deletion does not undo the IPv6 one",
       "netsh interface ipv6 add route ::/0 \"Corvane\" metric=1 store=active\n"
       "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"\n",
       1,
       {"never deleted: netsh interface ipv6 add route ::/0 \"Corvane\" metric=1 store=active"}},
      {"a deletion before the addition does not undo it",
       "route DELETE 198.51.100.1\nroute ADD 198.51.100.1 MASK 255.255.255.255 192.0.2.1\n",
       1,
       {"never deleted: route ADD 198.51.100.1 MASK 255.255.255.255 192.0.2.1"}},
      {"another target's deletion does not undo it",
       "route ADD 198.51.100.1 MASK 255.255.255.255 192.0.2.1\nroute DELETE 198.51.100.2\n",
       1,
       {"never deleted: route ADD 198.51.100.1 MASK 255.255.255.255 192.0.2.1"}},
      {"the system proxy set and then direct",
       "system proxy: flags=3 server=\"socks=localhost:1080\" bypass=\"localhost\"\n"
       "system proxy: flags=1\n",
       1,
       {}},
      {"the system proxy left set",
       "system proxy: flags=1\n"
       "system proxy: flags=3 server=\"socks=localhost:1080\"\n",
       1,
       {"the system proxy was left set: system proxy: flags=3 server=\"socks=localhost:1080\""}},
      {"commands that change nothing to undo",
       "end own instances of \"/opt/corvane/xray/xray\"\nnetsh interface set interface "
       "name=\"Corvane\" admin=ENABLED\n",
       0,
       {}},
  };
  for (const JournalCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The whole reason list is compared, so both its wording and its order matter.
    const JournalReview review = ReviewNetworkJournal(test.journal);
    EXPECT_EQ(review.changes, test.changes);
    EXPECT_EQ(review.left_changed, test.left_changed);
  }
}

}  // namespace
}  // namespace corvane::main_job
