#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/command_runner.h"
#include "corvane/platform/program_instances.h"

namespace corvane {

// Time-out of every route and netsh command.
inline constexpr std::uint32_t kNetworkCommandTimeoutMs = 15000;

// The tunnel log's line for one command: "Command: LINE -> exit code N" (or not started, still
// running after the time-out, recorded and not run).
std::string CommandLogLine(std::string_view command_line, std::uint32_t timeout_ms,
                           const platform::RunOutcome& outcome);

// Runs a command line through the command interpreter without a window and waits at most
// `timeout_ms` for it. True when the interpreter was started, whatever the command then did.
// The line is handed to the interpreter unchanged: callers build it only from fixed words and
// validated values.
bool RunHiddenCommand(platform::CommandRunner& runner, std::string_view command_line,
                      std::uint32_t timeout_ms);
// Through the platform's system-tools runner (recorded, not run, outside Windows).
bool RunHiddenCommand(std::string_view command_line, std::uint32_t timeout_ms);

// How long the clean-up waits, for each program, for the leftovers it ended to be gone.
inline constexpr std::chrono::milliseconds kLeftoverEndWait{5000};

// Force-ends what a TUN session of ours may have left running: first every process that runs
// `tun2socks_path`, then every one that runs `xray_path`, under this process's own account (an
// absent path is skipped). The paths are the very files the session runs, so copies of those
// programs elsewhere, and other accounts' processes (another user's session, a user's
// proxy-mode core while this is the service), are never touched. The session's own children
// live in jobs that end them with it; this catches what got away. Each process ended, or found
// and not ended, is reported as a diagnostic line.
void KillTunnelProcesses(platform::ProgramInstances& instances,
                         const std::optional<std::string>& tun2socks_path,
                         const std::optional<std::string>& xray_path);

}  // namespace corvane
