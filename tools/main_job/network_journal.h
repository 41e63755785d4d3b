#pragma once

#include <string>
#include <string_view>
#include <vector>

// Reads the journal of recorded network commands a session leaves behind (the Windows route and
// netsh commands and the system proxy settings, recorded instead of run on Linux).
namespace corvane::main_job {

struct JournalReview {
  int changes = 0;  // route/netsh additions and system proxy settings
  // One sentence for each change that was not undone later in the journal.
  std::vector<std::string> left_changed;
};

// An addition ("route ADD 10.0.0.0 MASK ...", "netsh interface ip add route 0.0.0.0/0 ...",
// "netsh interface ipv6 add route ::/0 ...") is undone by a later deletion of the same target
// ("route DELETE 10.0.0.0", "netsh interface ip delete route 0.0.0.0/0 ...", "netsh interface
// ipv6 delete route ::/0 ..."); subnet routes count like every other route. A system proxy
// setting with a server is undone by a later one without.
JournalReview ReviewNetworkJournal(std::string_view journal);

}  // namespace corvane::main_job
