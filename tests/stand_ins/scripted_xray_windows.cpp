// Stand-in for the Xray core (xray.exe) in the Windows tests under Wine, where no real core
// runs. It accepts exactly the command lines the session gives the core and answers them
// without proxying anything:
//
//   run -test -config PATH   0 when PATH's braces and brackets pair up outside strings;
//                            23 when they do not or PATH holds the text "corvane-invalid";
//                            2 when PATH cannot be read
//   [run] -config PATH       the same check (same codes on failure), then a few lines on
//                            standard output and standard error, then runs until ended
//   api statsquery -server=HOST:PORT | -s HOST:PORT [-pattern TEXT]
//                            traffic counters as JSON: on one line without -pattern, one member
//                            per line with it (TEXT keeps the counters whose name contains it)
//   version | -version       "Xray 1.8.24 (Corvane stand-in) windows/amd64" first
//
// The counters grow with the time since a marker: CORVANE_XRAY_STATS_SINCE_MS, milliseconds
// since 1970-01-01 UTC, or when it is not set, the time the system started. With E the
// milliseconds since the marker (0 before it):
//   outbound>>>proxy>>>traffic>>>uplink  and  inbound>>>socks-in>>>traffic>>>uplink     E
//   outbound>>>proxy>>>traffic>>>downlink and inbound>>>socks-in>>>traffic>>>downlink  4 E
//   outbound>>>direct>>>traffic>>>uplink and ...>>>downlink                             0
// that is 1000 bytes a second up and 4000 down. Every other command line exits with code 2.
#include <windows.h>
// After windows.h, which they rely on.
#include <fcntl.h>
#include <io.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitMissingConfig = 2;
constexpr int kExitInvalidConfig = 23;

constexpr std::string_view kVersionLine = "Xray 1.8.24 (Corvane stand-in) windows/amd64";
constexpr std::string_view kInvalidMarker = "corvane-invalid";

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

// One argument in both forms: UTF-8 to compare and print, wide to open files with.
struct Argument {
  std::wstring wide;
  std::string text;
};

// Pipes are block-buffered; a caller waiting for a line must get it when it is printed.
void Line(std::ostream& stream, std::string_view text) { stream << text << std::endl; }

int Usage(std::string_view why) {
  Line(std::cerr, std::string("xray (stand-in): ") + std::string(why));
  Line(std::cerr, "usage: xray run -test -config PATH");
  Line(std::cerr, "       xray [run] -config PATH");
  Line(std::cerr, "       xray api statsquery (-server=HOST:PORT | -s HOST:PORT) [-pattern TEXT]");
  Line(std::cerr, "       xray version | -version");
  return kExitUsage;
}

// Splits "-name=value" or "-name value"; false when the value is missing.
bool TakeValue(const std::vector<Argument>& args, std::size_t& i, std::string_view name,
               Argument& value) {
  const std::string& flag = args[i].text;
  if (flag.size() > name.size() && flag.starts_with(name) && flag[name.size()] == '=') {
    const std::size_t wide_equals = args[i].wide.find(L'=');
    value = {args[i].wide.substr(wide_equals + 1), flag.substr(name.size() + 1)};
    return true;
  }
  if (i + 1 >= args.size()) return false;
  value = args[++i];
  return true;
}

bool IsFlag(const std::string& text, std::string_view name) {
  return text == name ||
         (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
}

struct Verdict {
  int exit_code = kExitOk;
  std::string reason;
};

// Not a JSON parser: pairing braces and brackets outside strings is enough to tell the
// configurations the tests write apart.
Verdict CheckConfig(const Argument& path) {
  std::ifstream in(std::filesystem::path(path.wide), std::ios::binary);
  if (!in) return {kExitMissingConfig, "cannot read " + path.text};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  if (text.find(kInvalidMarker) != std::string::npos) {
    return {kExitInvalidConfig, "the configuration is marked " + std::string(kInvalidMarker)};
  }
  std::string open;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      open.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != c) {
        return {kExitInvalidConfig, std::string("unexpected '") + c + "'"};
      }
      open.pop_back();
    }
  }
  if (in_string) return {kExitInvalidConfig, "unterminated string"};
  if (!open.empty()) return {kExitInvalidConfig, "unclosed '" + std::string(1, open.back()) + "'"};
  return {};
}

int Core(const std::vector<Argument>& args, std::size_t first) {
  bool test_only = false;
  std::optional<Argument> config;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& flag = args[i].text;
    if (flag == "-test") {
      test_only = true;
    } else if (IsFlag(flag, "-config") || IsFlag(flag, "-c")) {
      Argument value;
      if (!TakeValue(args, i, flag.starts_with("-config") ? "-config" : "-c", value)) {
        return Usage("no path after " + flag);
      }
      config = value;
    } else {
      return Usage("unknown argument " + flag);
    }
  }
  if (!config) return Usage("no -config");

  Line(std::cout, kVersionLine);
  const Verdict verdict = CheckConfig(*config);
  if (verdict.exit_code != kExitOk) {
    Line(std::cerr, "Failed to start: main: failed to load config files: [" + config->text +
                        "] > " + verdict.reason);
    return verdict.exit_code;
  }
  if (test_only) {
    Line(std::cout, "Configuration OK.");
    return kExitOk;
  }
  Line(std::cerr, "[Info] infra/conf/serial: Reading config: " + config->text);
  Line(std::cout, "[Warning] core: Xray 1.8.24 started (stand-in: nothing is proxied)");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

// Milliseconds since the marker, or nothing when the marker variable is unusable.
std::optional<std::uint64_t> ElapsedSinceMarker() {
  wchar_t buffer[64];
  const DWORD length = GetEnvironmentVariableW(L"CORVANE_XRAY_STATS_SINCE_MS", buffer, 64);
  if (length == 0) return GetTickCount64();
  if (length >= 64) return {};
  const std::optional<std::uint64_t> marker = ParseNumber(Utf8(std::wstring_view(buffer, length)));
  if (!marker) return {};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto now_ms = static_cast<std::uint64_t>(now < 0 ? 0 : now);
  return now_ms > *marker ? now_ms - *marker : 0;
}

int StatsQuery(const std::vector<Argument>& args, std::size_t first) {
  std::optional<std::string> server;
  std::optional<std::string> pattern;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& flag = args[i].text;
    Argument value;
    if (IsFlag(flag, "-server") || IsFlag(flag, "-s")) {
      if (!TakeValue(args, i, flag.starts_with("-server") ? "-server" : "-s", value)) {
        return Usage("no address after " + flag);
      }
      server = value.text;
    } else if (IsFlag(flag, "-pattern")) {
      if (!TakeValue(args, i, "-pattern", value)) return Usage("no text after -pattern");
      pattern = value.text;
    } else {
      return Usage("unknown argument " + flag);
    }
  }
  if (!server) return Usage("no -server");
  const std::size_t colon = server->rfind(':');
  const std::optional<std::uint64_t> port =
      colon == std::string::npos ? std::nullopt : ParseNumber(server->substr(colon + 1));
  if (colon == 0 || !port || *port == 0 || *port > 65535) {
    Line(std::cerr, "failed to dial " + *server + ": not HOST:PORT");
    return kExitFailed;
  }
  const std::optional<std::uint64_t> elapsed = ElapsedSinceMarker();
  if (!elapsed) {
    Line(std::cerr, "xray (stand-in): CORVANE_XRAY_STATS_SINCE_MS is not a number");
    return kExitUsage;
  }

  const std::pair<std::string_view, std::uint64_t> counters[] = {
      {"outbound>>>proxy>>>traffic>>>uplink", *elapsed},
      {"outbound>>>proxy>>>traffic>>>downlink", 4 * *elapsed},
      {"outbound>>>direct>>>traffic>>>uplink", 0},
      {"outbound>>>direct>>>traffic>>>downlink", 0},
      {"inbound>>>socks-in>>>traffic>>>uplink", *elapsed},
      {"inbound>>>socks-in>>>traffic>>>downlink", 4 * *elapsed},
  };
  const bool per_line = pattern.has_value();
  std::ostringstream out;
  out << (per_line ? "{\n  \"stat\": [\n" : "{\"stat\": [");
  bool first_counter = true;
  for (const auto& [name, value] : counters) {
    if (pattern && name.find(*pattern) == std::string_view::npos) continue;
    if (per_line) {
      out << (first_counter ? "" : ",\n") << "    {\n      \"name\": \"" << name
          << "\",\n      \"value\": " << value << "\n    }";
    } else {
      out << (first_counter ? "" : ", ") << "{\"name\": \"" << name << "\", \"value\": " << value
          << "}";
    }
    first_counter = false;
  }
  out << (per_line ? (first_counter ? "  ]\n}" : "\n  ]\n}") : "]}");
  Line(std::cout, out.str());
  return kExitOk;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The real core writes bare line feeds; so do we, so that readers see what they will get.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);

  std::vector<Argument> args;
  for (int i = 1; i < argc; ++i) args.push_back({argv[i], Utf8(argv[i])});
  if (args.empty()) return Usage("no command");

  const std::string& command = args[0].text;
  if (command == "run") return Core(args, 1);
  if (command == "-test" || IsFlag(command, "-config") || IsFlag(command, "-c")) {
    return Core(args, 0);
  }
  if (command == "api") {
    if (args.size() < 2 || args[1].text != "statsquery") return Usage("unknown api command");
    return StatsQuery(args, 2);
  }
  if (command == "version" || command == "-version" || command == "--version") {
    if (args.size() != 1) return Usage("version takes no arguments");
    Line(std::cout, kVersionLine);
    Line(std::cout, "A stand-in for the Xray core in tests; it proxies nothing.");
    return kExitOk;
  }
  return Usage("unknown command " + command);
}
