#include "corvane/engine/network_probes.h"

#include <chrono>
#include <optional>

#include "corvane/platform/platform.h"

namespace corvane {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// White space as the regular-expression class \s sees it on narrow text.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t DigitRun(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && IsDigit(text[end])) ++end;
  return end - at;
}

// Matches \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3} at `at` with no anchor after it, returning the
// matched length. A run of four digits before a dot cannot match, whatever the backtracking;
// the last group takes at most three digits and leaves the rest.
std::optional<std::size_t> MatchDottedQuadPrefix(std::string_view text, std::size_t at) {
  std::size_t position = at;
  for (int group = 0; group < 3; ++group) {
    const std::size_t run = DigitRun(text, position);
    if (run < 1 || run > 3 || position + run >= text.size() || text[position + run] != '.') {
      return std::nullopt;
    }
    position += run + 1;
  }
  const std::size_t run = DigitRun(text, position);
  if (run < 1) return std::nullopt;
  position += std::min<std::size_t>(run, 3);
  return position - at;
}

std::string DottedText(const platform::Ipv4Address& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}

constexpr std::chrono::milliseconds kIpconfigBound{10000};

}  // namespace

bool IsIPv4Literal(std::string_view text) {
  const std::optional<std::size_t> length = MatchDottedQuadPrefix(text, 0);
  return length && *length == text.size();
}

std::string ResolveToIPv4(platform::Sockets& sockets, std::string_view host) {
  if (IsIPv4Literal(host)) return std::string(host);
  return sockets.ResolveFirstIPv4(host);
}

std::string ResolveToIPv4(std::string_view host) {
  return ResolveToIPv4(platform::DefaultPlatform().sockets, host);
}

std::string PickDefaultGateway(const std::vector<platform::Ipv4Route>& routes) {
  constexpr platform::Ipv4Address kAny{0, 0, 0, 0};
  const platform::Ipv4Route* best = nullptr;
  for (const platform::Ipv4Route& route : routes) {
    if (route.prefix_length != 0 || route.destination != kAny || route.gateway == kAny) continue;
    if (best == nullptr || route.metric < best->metric) best = &route;
  }
  return best == nullptr ? std::string() : DottedText(best->gateway);
}

std::string ParseIpconfigDefaultGateway(std::string_view output) {
  // Default Gateway[^:]*:[\s]+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}), first match in the text.
  // Every match starts at the label; for one start the pattern has a single way to match:
  // the first colon after the label, all the white space after it, then the dotted quad.
  constexpr std::string_view kLabel = "Default Gateway";
  for (std::size_t label = output.find(kLabel); label != std::string_view::npos;
       label = output.find(kLabel, label + 1)) {
    const std::size_t colon = output.find(':', label + kLabel.size());
    if (colon == std::string_view::npos) break;
    std::size_t position = colon + 1;
    while (position < output.size() && IsSpace(output[position])) ++position;
    if (position == colon + 1) continue;
    const std::optional<std::size_t> length = MatchDottedQuadPrefix(output, position);
    if (length) return std::string(output.substr(position, *length));
  }
  return {};
}

std::string GetDefaultGateway(platform::RouteTable& routes, platform::CommandRunner& tools) {
  std::string gateway = PickDefaultGateway(routes.Ipv4Routes());
  if (!gateway.empty()) return gateway;
  const std::optional<std::string> output = tools.CaptureOutput("ipconfig", kIpconfigBound);
  if (!output) return {};
  return ParseIpconfigDefaultGateway(*output);
}

std::string GetDefaultGateway() {
  platform::Platform& system = platform::DefaultPlatform();
  return GetDefaultGateway(system.routes, system.system_tools);
}

}  // namespace corvane
