#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// A process as another process can recognise it later: its id, when it started, and the boot
// of the machine it ran in, so that neither a later process given the same id nor any process
// after a restart is taken for it.
struct ProcessStamp {
  std::uint32_t id = 0;
  std::uint64_t start = 0;  // in the system's own units
  // The system's own spelling of the boot (letters, digits and '-' only); empty when unknown,
  // as in stamps recorded before it was kept.
  std::string boot = {};
  bool operator==(const ProcessStamp&) const = default;
};

class ProcessLiveness {
 public:
  virtual ~ProcessLiveness() = default;
  // The calling process.
  virtual ProcessStamp Current() = 0;
  // True while the process `stamp` names still runs. Only a process known to be gone is
  // reported gone: see StillRuns for what decides.
  virtual bool IsRunning(const ProcessStamp& stamp) = 0;
};

// How an attempt to examine the process holding an id ended.
enum class ProcessOpen { kOpened, kNoSuchProcess, kAccessDenied, kOtherError };

// The stamp's boot compared with the current one.
enum class BootRelation { kSame, kEarlier, kUnknown };

// What a backend found out about the process that holds the stamp's id now.
struct ProcessObservation {
  ProcessOpen open = ProcessOpen::kOtherError;
  bool ended = false;                  // opened, and its exit code or state says it has ended
  std::optional<std::uint64_t> start;  // its start, from the process or from a source that
                                       // needs no access to it; nullopt when unknown
  BootRelation boot = BootRelation::kUnknown;
};

// Whether the process `stamp` names still runs, given what was observed. A process cannot
// outlive the boot it started in; a process that cannot be examined counts as running unless
// its start, learnt some other way, shows it is a later one.
bool StillRuns(const ProcessStamp& stamp, const ProcessObservation& seen);

// Boot identities as text: what a header may carry (at most 64 letters, digits and '-').
bool IsBootIdentity(std::string_view text);

// Windows spells a boot as the time it happened, in 100 ns units since 1601, derived from the
// clock and the milliseconds since the boot: two readings in one boot differ by the clock's
// adjustments since, so boots are told apart only beyond a tolerance. A writer whose own
// creation time lies before the current boot is from an earlier one, whatever it recorded.
inline constexpr std::uint64_t kBootTimeTolerance = 2ull * 60 * 10'000'000;  // two minutes
BootRelation RelateBootTimes(std::string_view recorded_boot, std::uint64_t writer_start,
                             std::uint64_t current_boot);
// Linux spells a boot as the kernel's boot id, which is exact: equal or not.
BootRelation RelateBootIds(std::string_view recorded_boot, std::string_view current_boot);

}  // namespace corvane::platform
