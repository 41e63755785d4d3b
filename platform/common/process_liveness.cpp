#include "corvane/platform/process_liveness.h"

#include <algorithm>
#include <charconv>

namespace corvane::platform {

bool StillRuns(const ProcessStamp& stamp, const ProcessObservation& seen) {
  if (stamp.id == 0) return false;
  // After a restart the id, whatever holds it now and whether or not it can be opened, is
  // never the writer's.
  if (seen.boot == BootRelation::kEarlier) return false;
  switch (seen.open) {
    case ProcessOpen::kNoSuchProcess:
      return false;
    case ProcessOpen::kOpened:
      if (seen.ended) return false;
      [[fallthrough]];
    case ProcessOpen::kAccessDenied:
    case ProcessOpen::kOtherError:
      // A start that differs names a later process given the same id; without one, a process
      // is there and may be the writer.
      return !seen.start || *seen.start == stamp.start;
  }
  return true;
}

bool IsBootIdentity(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

BootRelation RelateBootTimes(std::string_view recorded_boot, std::uint64_t writer_start,
                             std::uint64_t current_boot) {
  if (current_boot == 0) return BootRelation::kUnknown;
  if (writer_start != 0 && writer_start + kBootTimeTolerance < current_boot)
    return BootRelation::kEarlier;
  std::uint64_t recorded = 0;
  const auto [end, error] =
      std::from_chars(recorded_boot.data(), recorded_boot.data() + recorded_boot.size(), recorded);
  if (recorded_boot.empty() || error != std::errc() ||
      end != recorded_boot.data() + recorded_boot.size()) {
    return BootRelation::kUnknown;
  }
  if (recorded + kBootTimeTolerance < current_boot) return BootRelation::kEarlier;
  // A recorded boot later than the current one means the clock was set back since: the same
  // boot as far as anyone can tell, and never grounds to call the writer gone.
  return recorded <= current_boot + kBootTimeTolerance ? BootRelation::kSame
                                                       : BootRelation::kUnknown;
}

BootRelation RelateBootIds(std::string_view recorded_boot, std::string_view current_boot) {
  if (recorded_boot.empty() || current_boot.empty()) return BootRelation::kUnknown;
  return recorded_boot == current_boot ? BootRelation::kSame : BootRelation::kEarlier;
}

}  // namespace corvane::platform
