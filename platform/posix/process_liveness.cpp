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

ProcessStamp ProcLiveness::Current() {
  ProcessStamp stamp;
  stamp.id = static_cast<std::uint32_t>(::getpid());
  if (const std::optional<ProcStat> stat = ReadProcStat(stamp.id)) stamp.start = stat->start_ticks;
  return stamp;
}

bool ProcLiveness::IsRunning(const ProcessStamp& stamp) {
  // 0 and ids beyond pid_t would address process groups or other processes in kill().
  if (stamp.id == 0 || stamp.id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    return false;
  if (const std::optional<ProcStat> stat = ReadProcStat(stamp.id)) {
    if (stat->state == 'Z' || stat->state == 'X') return false;
    return stat->start_ticks == stamp.start;
  }
  // No readable /proc entry: only "no such process" is certain.
  if (::kill(static_cast<pid_t>(stamp.id), 0) == 0) return true;
  return errno != ESRCH;
}

}  // namespace corvane::platform::posix
