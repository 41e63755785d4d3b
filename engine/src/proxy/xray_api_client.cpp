/*
 * Wraps a runner that executes core API commands against a host and port parsed from an address
 * text, logging timeouts and turning the output into stats counters or a version line.
 */
#include "corvane/engine/proxy/xray_api_client.h"

#include <charconv>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/xray_core.h"

namespace corvane::proxy {
namespace {

// Leading white space allowed, trailing text ignored, nothing else accepted.
int PortOrDefault(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return xray::kProxyApiDefaultPort;
  text.remove_prefix(first);
  // A single plus sign is dropped because from_chars rejects it; " 8080abc" gives 8080.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() ? port : xray::kProxyApiDefaultPort;
}

}  // namespace

XrayApiClient::XrayApiClient(std::string_view api_address, Runner runner)
    : port_(xray::kProxyApiDefaultPort), runner_(std::move(runner)) {
  const std::size_t colon = api_address.find(':');
  if (colon == std::string_view::npos) {
    host_ = std::string(api_address);
    return;
  }
  host_ = std::string(api_address.substr(0, colon));
  port_ = PortOrDefault(api_address.substr(colon + 1));
}

CoreCommandResult XrayApiClient::RunXrayApiCommand(const std::string& command) const {
  CoreCommandResult result = runner_(command);
  if (result.outcome == CoreCommandResult::Outcome::kTimedOut) {
    Diagnostic("RunXrayApiCommand: Timeout waiting for command: " + command);
  }
  return result;
}

XrayApiClient::StatsQuery XrayApiClient::QueryStats() const {
  CoreCommandResult run = RunXrayApiCommand(xray::ProxyStatsQueryArguments(host_, port_));
  StatsQuery query;
  query.outcome = run.outcome;
  // Output from a timed-out run is still parsed; only a run that never started leaves the counters
  // empty.
  if (run.outcome != CoreCommandResult::Outcome::kNotStarted) {
    query.counters = ParseStatsMembers(run.output);
  }
  return query;
}

std::string XrayApiClient::QueryVersion() const {
  const CoreCommandResult run = RunXrayApiCommand(std::string(xray::kApiVersionArguments));
  if (run.outcome == CoreCommandResult::Outcome::kNotStarted) return {};
  // find returns npos when there is no line feed, and substr then takes the whole output.
  std::string line = run.output.substr(0, run.output.find('\n'));
  // A core on Windows may end its lines with CR LF; the CR is no part of the version.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace corvane::proxy
