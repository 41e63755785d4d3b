#include "xray_front.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <variant>

#include "api_inbound.h"
#include "config_syntax.h"
#include "core_programs.h"
#include "front_command.h"
#include "stats_text.h"

namespace corvane::xray_front {
namespace {

// Longer than any answer of a working core; v2ctl gives up on a silent server after 3 s.
constexpr std::chrono::milliseconds kOneShotBound(20000);
// How a Go program that panics ends.
constexpr int kExitCorePanic = 2;

std::optional<std::string> CoreProgram(std::string_view name) {
  std::optional<std::string> path = FindCoreProgram(name);
  if (!path) {
    WriteError("xray: " + std::string(name) +
               " is missing; scripts/install-deps.sh installs the v2ray package, the Windows "
               "build puts it next to xray.exe\n");
  }
  return path;
}

// Xray looks for geoip.dat and geosite.dat in XRAY_LOCATION_ASSET, else next to itself; v2ray
// reads V2RAY_LOCATION_ASSET, else its own folder, where the files may not be.
void PointAssetsLikeXray() {
  std::optional<std::string> folder = Variable("XRAY_LOCATION_ASSET");
  if (!folder || folder->empty()) folder = Variable("V2RAY_LOCATION_ASSET");
  if (!folder || folder->empty()) folder = OwnFolder();
  SetVariable("V2RAY_LOCATION_ASSET", *folder);
}

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// The file's text, or why it cannot be read.
std::optional<std::string> ReadConfig(const std::string& path, std::string& why) {
  std::error_code error;
  const std::filesystem::path file = PathOf(path);
  if (!std::filesystem::exists(file, error)) {
    why = "no such file";
    return std::nullopt;
  }
  if (std::filesystem::is_directory(file, error)) {
    why = "a folder, not a file";
    return std::nullopt;
  }
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  if (!stream || !(text << stream.rdbuf())) {
    // An empty file reads as a failed copy too; it is simply empty.
    if (stream && std::filesystem::file_size(file, error) == 0 && !error) return std::string();
    why = "cannot be read";
    return std::nullopt;
  }
  return text.str();
}

int InvalidConfig(const std::string& path, const std::string& why) {
  WriteError("xray: failed to read config file " + path + ": " + why + "\n");
  return kExitInvalidConfig;
}

int Run(const CoreRun& run) {
  std::string why;
  const std::optional<std::string> text = ReadConfig(run.config, why);
  if (!text) return InvalidConfig(run.config, why);
  const std::string blanked = BlankComments(*text);
  if (!IsJsonObjectText(blanked, why)) return InvalidConfig(run.config, why);
  const std::optional<std::string> program = CoreProgram("v2ray");
  if (!program) return kExitNotStarted;
  PointAssetsLikeXray();

  if (run.test_only) {
    // A check, not the core: it runs as a child, so that its verdict can be put in Xray's terms.
    // v2ray panics (exit code 2) on a configuration whose members have the wrong shape, where
    // Xray reports it as every other configuration it cannot load.
    const CapturedRun check =
        RunCapturingOutput(*program, {"-test", "-config", run.config}, kOneShotBound);
    WriteOut(check.output);
    return check.exit_code == kExitCorePanic ? kExitInvalidConfig : check.exit_code;
  }
  std::vector<std::string> arguments;
  // The session's file stays as the session wrote it; the core reads the changed copy.
  const std::optional<std::string> changed = WithApiInbound(blanked);
  arguments.push_back("-config");
  arguments.push_back(changed ? "stdin:" : run.config);
  return RunAsCore(*program, arguments, changed);
}

int QueryStats(const StatsQuery& query) {
  const std::optional<std::string> program = CoreProgram("v2ctl");
  if (!program) return kExitNotStarted;
  const CapturedRun reply =
      RunCapturingOutput(*program,
                         {"api", "--server=" + query.server, "StatsService.QueryStats",
                          StatsRequest(query.pattern.value_or(""))},
                         kOneShotBound);
  // A failed query prints nothing on standard output: no half-made statistics.
  if (reply.exit_code != 0) return reply.exit_code;
  WriteOut(
      StatsJson(reply.output, query.pattern ? StatsForm::kMemberPerLine : StatsForm::kOneLine));
  return 0;
}

bool IsDottedVersion(std::string_view word) {
  int dots = 0;
  bool digit_before = false;
  for (const char c : word) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      ++dots;
      digit_before = false;
    } else {
      return false;
    }
  }
  return dots == 2 && digit_before;
}

int PrintVersion() {
  const std::optional<std::string> program = CoreProgram("v2ray");
  if (!program) return kExitNotStarted;
  const CapturedRun core = RunCapturingOutput(*program, {"-version"}, kOneShotBound);
  const std::string first_line = core.output.substr(0, core.output.find('\n'));
  std::istringstream words(first_line);
  for (std::string word; words >> word;) {
    if (word.starts_with('v')) word.erase(0, 1);
    if (IsDottedVersion(word)) {
      WriteOut("Xray " + word + " (stand-in over V2Ray " + word + ")\n");
      return 0;
    }
  }
  WriteError("xray: no version number in: " + first_line + "\n");
  return 1;
}

}  // namespace

int RunFront(const std::vector<std::string>& arguments) {
  const FrontCommand command = ParseFrontCommand(arguments);
  if (const auto* refused = std::get_if<Refused>(&command)) {
    WriteError(UsageText(refused->why));
    return kExitUsage;
  }
  if (const auto* run = std::get_if<CoreRun>(&command)) return Run(*run);
  if (const auto* query = std::get_if<StatsQuery>(&command)) return QueryStats(*query);
  return PrintVersion();
}

}  // namespace corvane::xray_front
