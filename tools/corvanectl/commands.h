#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/tunnel_log.h"

namespace corvane::ctl {

using Arguments = std::vector<std::string>;

// Each answers the process exit code. Results go to standard output, diagnostics to
// standard error.
int Gateway(const Arguments& args);
int Resolve(const Arguments& args);
int Log(const Arguments& args);
int ProxySetting(const Arguments& args);
int TunConfig(const Arguments& args);
int ProxyConfig(const Arguments& args);
int Discover(const Arguments& args);
int Ipc(const Arguments& args);
int Version(const Arguments& args);
int Delay(const Arguments& args);
int Connect(const Arguments& args);

// The tool shows what a session would do; while this lives, the session's log lines go to
// standard error, not to the machine's tunnel log.
struct LogToStandardError {
  ScopedTunnelLogSink sink{[](std::string_view line) { Diagnostic(line); }};
};

// Exit code 2 with a usage line.
int Usage();

// Every byte of the file, as the application would hand a configuration over; says on standard
// error when the file cannot be read.
std::optional<std::string> ReadConfigurationFile(const std::string& path);

}  // namespace corvane::ctl
