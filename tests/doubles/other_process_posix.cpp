#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>

#include "other_process.h"

namespace corvane::testing {

bool ProcessIsAlive(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  // "pid (name) S ...": the state follows the last parenthesis, since a name may hold one.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

bool EndProcessById(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

}  // namespace corvane::testing
