#pragma once

// corvane-flutter-host as a real process: run it with a script against a plugin library and read
// its answer and event lines.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "flutter/encodable_value.h"
#include "test_environment.h"

namespace corvane::testing {

// JSON text of a string (a Windows path holds backslashes).
std::string JsonString(const std::string& text);

// A plugin library in the tests' own directory, named as the platform names libraries.
std::string PluginLibraryPath(const std::string& name);

// One output line, parsed.
struct HostLine {
  flutter::EncodableMap members;

  bool Has(const char* name) const;
  const flutter::EncodableValue& operator[](const char* name) const;
  // The member's text, or "<not a string>".
  std::string Text(const char* name) const;
};

struct HostRun {
  std::uint32_t exit_code = 999;
  std::string out;
  std::string err;
  std::vector<HostLine> lines;

  std::vector<HostLine> Where(const std::string& kind, const std::string& method = "") const;
};

// The lines of the host's output that are JSON objects (a plugin's own output is skipped).
std::vector<HostLine> ParseHostLines(const std::string& text);

// Where the host runs, beyond its arguments.
struct HostProcess {
  std::string working_directory;  // empty: the tests' own
  std::vector<std::pair<std::string, std::string>> environment;
};

// Runs the host with `arguments` (and `input` on its standard input when given) to its end,
// bounded at two minutes.
HostRun LaunchHost(const std::vector<std::string>& arguments, const std::string* input = nullptr,
                   const HostProcess& process = {});

// Runs `script` against the plugin library at `plugin` through files in `directory`.
HostRun RunHostScript(TempDirectory& directory, const std::string& plugin,
                      const std::string& registration, const std::string& channel,
                      const std::string& script, const HostProcess& process = {});

}  // namespace corvane::testing
