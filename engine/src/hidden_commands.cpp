#include "corvane/engine/hidden_commands.h"

#include <chrono>
#include <string>

#include "corvane/engine/diagnostics.h"
#include "corvane/platform/platform.h"

namespace corvane {

bool RunHiddenCommand(platform::CommandRunner& runner, std::string_view command_line,
                      std::uint32_t timeout_ms) {
  const platform::RunOutcome outcome =
      runner.RunHidden(command_line, std::chrono::milliseconds(timeout_ms));
  if (!outcome.created) {
    std::string line = "RunHiddenCommand failed (";
    line += std::to_string(outcome.system_error);
    line += "): ";
    line += command_line;
    Diagnostic(line);
  }
  return outcome.created;
}

bool RunHiddenCommand(std::string_view command_line, std::uint32_t timeout_ms) {
  return RunHiddenCommand(platform::DefaultPlatform().system_tools, command_line, timeout_ms);
}

void KillTunnelProcesses(platform::CommandRunner& runner) {
  RunHiddenCommand(runner, "taskkill /F /IM tun2socks.exe /T", kNetworkCommandTimeoutMs);
  RunHiddenCommand(runner, "taskkill /F /IM xray.exe /T", kNetworkCommandTimeoutMs);
}

void KillTunnelProcesses() { KillTunnelProcesses(platform::DefaultPlatform().system_tools); }

}  // namespace corvane
