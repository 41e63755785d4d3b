#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The command lines the `xray` front accepts: exactly those the sessions give the Xray core.
namespace corvane::xray_front {

// `[run] [-test] -config PATH`: run the core on PATH, or only check PATH.
struct CoreRun {
  bool test_only = false;
  std::string config;
};

// `api statsquery -server HOST:PORT [-pattern TEXT]`. Without a pattern Xray prints its
// counters on one line; with one, a member per line.
struct StatsQuery {
  std::string server;
  std::optional<std::string> pattern;
};

// `version` or `-version`.
struct VersionQuery {};

// Anything else; `why` names what was wrong.
struct Refused {
  std::string why;
};

using FrontCommand = std::variant<Refused, CoreRun, StatsQuery, VersionQuery>;

// `arguments` without the program's own name.
FrontCommand ParseFrontCommand(const std::vector<std::string>& arguments);

// What a refused command line prints on standard error, ending in a line feed.
std::string UsageText(std::string_view why);

}  // namespace corvane::xray_front
