/*
 * Runs system commands without a window and writes every outcome to the tunnel log. Launch
 * failures also go to diagnostics. It also ends leftover tun2socks and xray instances found by
 * executable path, reporting each one.
 */
#include "corvane/engine/hidden_commands.h"

#include <chrono>
#include <string>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"

namespace corvane {

// The outcome is tested in this order: not created, recorded only, exit code, and otherwise still
// running. Example: a command that exited with 0 ends in " -> exit code 0".
std::string CommandLogLine(std::string_view command_line, std::uint32_t timeout_ms,
                           const platform::RunOutcome& outcome) {
  std::string line = "Command: ";
  line += command_line;
  if (!outcome.created) {
    line += " -> not started (error " + std::to_string(outcome.system_error) + ")";
  } else if (outcome.recorded_only) {
    line += " -> recorded, not run";
  } else if (outcome.exit_code) {
    line += " -> exit code " + std::to_string(*outcome.exit_code);
  } else {
    line += " -> still running after " + std::to_string(timeout_ms) + " ms, left running";
  }
  return line;
}

// Returns only whether the process was created; a non-zero exit code or a command left running
// still returns true.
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
  // What changed the machine's network must be readable afterwards where support looks: a
  // service's standard error goes nowhere.
  TunnelLog(CommandLogLine(command_line, timeout_ms, outcome));
  return outcome.created;
}

bool RunHiddenCommand(std::string_view command_line, std::uint32_t timeout_ms) {
  return RunHiddenCommand(platform::DefaultPlatform().system_tools, command_line, timeout_ms);
}

namespace {

// Without a path nothing is searched. Every instance found is reported, either as ended or with
// its system error.
void EndLeftovers(platform::ProgramInstances& instances, std::string_view program,
                  const std::optional<std::string>& path) {
  if (!path) return;
  const std::string running = " running \"" + *path + "\"";
  const platform::InstancesOutcome outcome = instances.EndAll(*path, kLeftoverEndWait);
  if (!outcome.problem.empty()) {
    Diagnostic("KillTunnelProcesses: could not look for leftover " + std::string(program) +
               running + ": " + outcome.problem);
  }
  for (const platform::EndedInstance& instance : outcome.instances) {
    const std::string which = std::string(program) + " (PID " + std::to_string(instance.id) + ")";
    Diagnostic(instance.system_error == 0
                   ? "KillTunnelProcesses: ended leftover " + which + running
                   : "KillTunnelProcesses: could not end leftover " + which + running + " (error " +
                         std::to_string(instance.system_error) + ")");
  }
}

}  // namespace

void KillTunnelProcesses(platform::ProgramInstances& instances,
                         const std::optional<std::string>& tun2socks_path,
                         const std::optional<std::string>& xray_path) {
  // tun2socks is ended before xray.
  EndLeftovers(instances, "tun2socks", tun2socks_path);
  EndLeftovers(instances, "xray", xray_path);
}

}  // namespace corvane
