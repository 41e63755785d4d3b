/*
 * Turns an argument list into one FrontCommand variant. ParseFrontCommand picks the form by the
 * first argument and hands the rest to ParseCoreRun or ParseStatsQuery. Both read options through
 * TakeOption and turn any unknown or incomplete argument into a Refused carrying its reason.
 * UsageText wraps that reason in the text printed for a refused line.
 */
#include "front_command.h"

#include <cstddef>
#include <initializer_list>

namespace corvane::xray_front {
namespace {

// Reads the value of option `names` at `arguments[i]`, given as "-name=value" or as
// "-name value" (then `i` moves past the value). False when the argument is not that option;
// `missing` is set when it is, but its value is not there.
bool TakeOption(const std::vector<std::string>& arguments, std::size_t& i,
                std::initializer_list<std::string_view> names, std::string& value, bool& missing) {
  const std::string_view argument = arguments[i];
  for (const std::string_view name : names) {
    if (argument == name) {
      // A bare name with nothing after it still counts as this option, so the caller can give an
      // option-specific reason instead of "unknown argument".
      if (i + 1 >= arguments.size()) {
        missing = true;
        return true;
      }
      // Advancing `i` here lets the caller's loop increment step past the value.
      value = arguments[++i];
      return true;
    }
    // Only the first '=' splits: "-c=e=f.json" gives "e=f.json", and "-config=" gives an empty
    // value, which ParseCoreRun refuses.
    if (argument.size() > name.size() && argument.starts_with(name) &&
        argument[name.size()] == '=') {
      value = argument.substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

FrontCommand ParseCoreRun(const std::vector<std::string>& arguments, std::size_t first) {
  CoreRun run;
  bool have_config = false;
  for (std::size_t i = first; i < arguments.size(); ++i) {
    bool missing = false;
    if (arguments[i] == "-test") {
      run.test_only = true;
    } else if (TakeOption(arguments, i, {"-config", "-c"}, run.config, missing)) {
      if (missing) return Refused{"-config needs a path"};
      have_config = true;
    } else {
      // A stray positional argument, such as a second file or a second "run", ends up here.
      return Refused{"unknown argument " + arguments[i]};
    }
  }
  if (!have_config || run.config.empty()) return Refused{"no configuration given"};
  return run;
}

FrontCommand ParseStatsQuery(const std::vector<std::string>& arguments) {
  StatsQuery query;
  // Starts after "api statsquery".
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    bool missing = false;
    std::string value;
    if (TakeOption(arguments, i, {"-server", "--server", "-s"}, value, missing)) {
      if (missing) return Refused{"-server needs an address"};
      query.server = value;
    } else if (TakeOption(arguments, i, {"-pattern", "--pattern"}, value, missing)) {
      if (missing) return Refused{"-pattern needs a text"};
      // Assigning engages the optional even for an empty text, so "-pattern ''" differs from no
      // pattern at all.
      query.pattern = value;
    } else {
      return Refused{"unknown argument " + arguments[i]};
    }
  }
  if (query.server.empty()) return Refused{"no API server given"};
  return query;
}

}  // namespace

FrontCommand ParseFrontCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Refused{"no command"};
  const std::string_view first = arguments[0];
  if (first == "run") return ParseCoreRun(arguments, 1);
  // Without "run", parsing starts at index 0 so that this first option is read as well.
  if (first == "-test" || first == "-config" || first.starts_with("-config=") || first == "-c" ||
      first.starts_with("-c=")) {
    return ParseCoreRun(arguments, 0);
  }
  if (first == "api") {
    if (arguments.size() < 2 || arguments[1] != "statsquery") return Refused{"unknown API call"};
    return ParseStatsQuery(arguments);
  }
  if (first == "version" || first == "-version" || first == "--version") {
    // Extra arguments after "version" are refused.
    if (arguments.size() != 1) return Refused{"version takes no arguments"};
    return VersionQuery{};
  }
  return Refused{"unknown command " + std::string(first)};
}

std::string UsageText(std::string_view why) {
  return "xray (front over v2ray): unsupported command line: " + std::string(why) +
         "\n"
         "usage: xray run -test -config PATH\n"
         "       xray [run] -config PATH\n"
         "       xray api statsquery (-server=HOST:PORT | -s HOST:PORT) [-pattern TEXT]\n"
         "       xray version | -version\n";
}

}  // namespace corvane::xray_front
