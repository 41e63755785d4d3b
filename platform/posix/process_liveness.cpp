#include "process_liveness.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <string>

namespace corvane::platform::posix {
namespace {

std::optional<ProcStat> ReadProcStat(std::uint32_t id) {
  std::ifstream in("/proc/" + std::to_string(id) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return ParseProcStat(line);
}

const std::string& ThisBoot() {
  static const std::string boot = CurrentBootId();
  return boot;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  // The command name in parentheses may itself hold blanks and parentheses: the fields start
  // after the last closing one.
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  ProcStat stat;
  // Fields after the name: state is the 3rd field of the line, the start time the 22nd.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 3) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value.front();
    } else if (field == 22) {
      const auto [stop, error] =
          std::from_chars(value.data(), value.data() + value.size(), stat.start_ticks);
      if (error != std::errc() || stop != value.data() + value.size()) return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  return stat;
}

std::string CurrentBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string line;
  if (!std::getline(in, line) || !IsBootIdentity(line)) return {};
  return line;
}

ProcessStamp ProcLiveness::Current() {
  ProcessStamp stamp;
  stamp.id = static_cast<std::uint32_t>(::getpid());
  if (const std::optional<ProcStat> stat = ReadProcStat(stamp.id)) stamp.start = stat->start_ticks;
  stamp.boot = ThisBoot();
  return stamp;
}

bool ProcLiveness::IsRunning(const ProcessStamp& stamp) {
  // 0 and ids beyond pid_t would address process groups or other processes in kill().
  if (stamp.id == 0 || stamp.id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return false;
  ProcessObservation seen;
  seen.boot = RelateBootIds(stamp.boot, CurrentBootId());
  if (const std::optional<ProcStat> stat = ReadProcStat(stamp.id)) {
    seen.open = ProcessOpen::kOpened;
    seen.ended = stat->state == 'Z' || stat->state == 'X';
    seen.start = stat->start_ticks;
    return StillRuns(stamp, seen);
  }
  // No readable /proc entry: ask kill(), which needs rights only to say "not permitted".
  if (::kill(static_cast<pid_t>(stamp.id), 0) == 0) {
    seen.open = ProcessOpen::kOpened;
  } else {
    seen.open = errno == ESRCH   ? ProcessOpen::kNoSuchProcess
                : errno == EPERM ? ProcessOpen::kAccessDenied
                                 : ProcessOpen::kOtherError;
  }
  return StillRuns(stamp, seen);
}

}  // namespace corvane::platform::posix
