#pragma once

#include <cstdint>
#include <string_view>

#include "corvane/platform/command_runner.h"

namespace corvane {

// Time-out of every route, netsh and taskkill command.
inline constexpr std::uint32_t kNetworkCommandTimeoutMs = 15000;

// Runs a command line through the command interpreter without a window and waits at most
// `timeout_ms` for it. True when the interpreter was started, whatever the command then did.
// The line is handed to the interpreter unchanged: callers build it only from fixed words and
// validated values.
bool RunHiddenCommand(platform::CommandRunner& runner, std::string_view command_line,
                      std::uint32_t timeout_ms);
// Through the platform's system-tools runner (recorded, not run, outside Windows).
bool RunHiddenCommand(std::string_view command_line, std::uint32_t timeout_ms);

// Force-ends every tun2socks and xray process tree on the machine, by image name.
void KillTunnelProcesses(platform::CommandRunner& runner);
void KillTunnelProcesses();

}  // namespace corvane
