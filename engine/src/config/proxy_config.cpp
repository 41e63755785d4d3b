#include "corvane/engine/config/proxy_config.h"

#include "corvane/engine/config/config_file.h"
#include "corvane/engine/config/config_patterns.h"
#include "corvane/engine/config/json_text.h"
#include "corvane/engine/config/server_discovery.h"
#include "corvane/engine/config/socks_port_rules.h"
#include "corvane/engine/config/text_insert.h"

namespace corvane::config {
namespace {

constexpr std::string_view kStatsObject = "\n  \"stats\": {},";
constexpr std::string_view kPolicyObject =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";

// The API block, with a comma before it (after the log object) or after it (first member).
std::string ApiBlock(std::uint16_t port, bool leading_comma) {
  std::string block = leading_comma ? ",\n" : "\n";
  block += "  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:";
  block += std::to_string(port);
  block += "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
  if (!leading_comma) block += ",";
  return block;
}

// Moves every port number that `pattern` finds in [from, to) and that is taken on the
// loopback address to a free one. `to` follows the edits. True when anything changed.
bool MoveTakenPorts(std::string& text, const TextPattern& pattern, std::size_t from, std::size_t to,
                    platform::Sockets& sockets) {
  bool changed = false;
  std::size_t position = from;
  while (position < to) {
    const std::optional<TextMatch> match = pattern.Search(text, position);
    if (!match || match->end > to) break;
    position = match->end;
    const std::optional<long> value = PortDigitsValue(match->Capture(text));
    if (!value || *value < 1 || *value > 65535) continue;
    if (IsPortAvailable(sockets, static_cast<std::uint16_t>(*value))) continue;
    const std::uint16_t fresh = FindFreePort(sockets);
    if (fresh == 0) continue;
    const std::string digits = std::to_string(fresh);
    const std::size_t old_length = match->capture_end - match->capture_begin;
    text.replace(match->capture_begin, old_length, digits);
    to = to + digits.size() - old_length;
    position = match->capture_begin + digits.size();
    changed = true;
  }
  return changed;
}

// Just after the "log" object and the white space after it; nullopt when there is no such
// object or its braces never balance.
std::optional<std::size_t> AfterLogObject(const std::string& text) {
  const std::optional<TextMatch> log = patterns::LogObject().Search(text);
  if (!log) return std::nullopt;
  long depth = 1;
  bool in_string = false;
  std::size_t i = log->end;
  for (; i < text.size() && depth > 0; ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '{') ++depth;
      if (c == '}') --depth;
    }
  }
  if (depth != 0) return std::nullopt;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t'))
    ++i;
  return i;
}

// Inserts the API block after the "log" object, or else after the first brace, listening on
// 10085 when that port is free and on a port the system hands out otherwise. The port, or
// nullopt when the text has no place for the block.
std::optional<std::uint16_t> InsertApiBlock(std::string& text, platform::Sockets& sockets) {
  std::uint16_t port = kDefaultApiPort;
  if (!IsPortAvailable(sockets, port)) {
    const std::uint16_t fresh = FindFreePort(sockets);
    if (fresh != 0) port = fresh;
  }
  if (const std::optional<std::size_t> after_log = AfterLogObject(text)) {
    text.insert(*after_log, ApiBlock(port, true));
    return port;
  }
  if (InsertAfterFirstBrace(text, ApiBlock(port, false))) return port;
  return std::nullopt;
}

}  // namespace

bool IsPortAvailable(platform::Sockets& sockets, std::uint16_t port) {
  return sockets.IsLoopbackPortAvailable(port);
}

std::uint16_t FindFreePort(platform::Sockets& sockets) { return sockets.FindFreeLoopbackPort(); }

bool RewriteProxyConfig(const std::string& path, platform::Sockets& sockets,
                        std::string& api_address) {
  std::optional<std::string> read = ReadConfigFile(path);
  if (!read) return false;
  std::string text = std::move(*read);

  // Only local listeners move: an outbound's server port names the remote server, whatever
  // happens to listen on the same number here.
  bool ports_moved = false;
  if (const std::optional<TextSpan> inbounds = TopLevelArray(text, "inbounds")) {
    ports_moved =
        MoveTakenPorts(text, patterns::PortMember(), inbounds->open, inbounds->close, sockets);
  }
  ports_moved |= MoveTakenPorts(text, patterns::LoopbackPort(), 0, text.size(), sockets);

  bool inserted = false;
  if (FindText(text, "\"stats\"") == std::string::npos)
    inserted |= InsertAfterFirstBrace(text, kStatsObject);
  if (FindText(text, "\"policy\"") == std::string::npos)
    inserted |= InsertAfterFirstBrace(text, kPolicyObject);
  const bool changed = ports_moved || inserted;

  // The file is written once, with every edit in it: a configuration can be 16 MiB, and the
  // API block would otherwise have the text written again right after. When that one write
  // fails, the answer is the one the first write that failed would have given.
  if (!patterns::ApiKey().Search(text)) {
    if (const std::optional<std::uint16_t> port = InsertApiBlock(text, sockets)) {
      if (!WriteConfigFile(path, text)) return !changed;
      api_address = "127.0.0.1:" + std::to_string(*port);
      return true;
    }
  }
  return !changed || WriteConfigFile(path, text);
}

std::optional<std::string> DetectApiAddress(const std::string& path) {
  const std::optional<std::string> text = ReadConfigFile(path);
  if (!text) return std::nullopt;
  const std::optional<TextMatch> api = patterns::ApiBody().Search(*text);
  if (!api) return std::nullopt;
  const std::string_view body = api->Capture(*text);
  if (const auto listen = patterns::ListenValue().Search(body)) {
    return std::string(listen->Capture(body));
  }
  const auto address = patterns::AddressValue().Search(body);
  const auto port = patterns::PortMember().Search(body);
  if (!address) {
    if (!port) return std::nullopt;
    return "127.0.0.1:" + std::string(port->Capture(body));
  }
  const std::string host(address->Capture(body));
  if (!port || host.find(':') != std::string::npos) return host;
  return host + ":" + std::string(port->Capture(body));
}

std::uint16_t DetectProxySocksPort(std::string_view config) {
  std::optional<TextMatch> port = PortOfObjectWithKey(config, patterns::ProxySocksTag());
  if (!port) port = PortOfObjectWithKey(config, patterns::SocksProtocol());
  if (!port) port = FirstInboundPort(config);
  return port ? PortLow16(port->Capture(config)) : kDefaultSocksPort;
}

}  // namespace corvane::config
