#pragma once

#include <optional>
#include <string>

namespace corvane::flutter_host {

struct HostOptions {
  std::string plugin;
  std::string register_function = "SkifflinePluginRegisterWithRegistrar";
  std::string channel = "skiffline";
  std::optional<std::string> script;  // standard input without it
  std::optional<std::string> output;  // standard output without it
};

// How the host ends.
inline constexpr int kHostSucceeded = 0;
inline constexpr int kWaitEventTimedOut = 1;
inline constexpr int kCannotStart = 2;  // a plugin, script or output that cannot be opened

// Loads the plugin into the engine stand-in on this thread (which becomes the platform thread),
// runs the script and writes every answer and event as a JSON line.
int RunHost(const HostOptions& options);

}  // namespace corvane::flutter_host
