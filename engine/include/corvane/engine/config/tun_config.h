#pragma once

#include <string>
#include <string_view>
#include <vector>

// The TUN-mode edits of a user's configuration: the application's meta member comes out, and
// the copy the core runs gains a statistics API, a DNS block, routing that keeps the server,
// the panel and the public resolvers off the tunnel, and a local API inbound.
namespace corvane::config {

struct PanelMeta {
  std::string panelHost;
  std::vector<std::string> bypassSubnets;
};

// The panel host used when a configuration names none.
inline constexpr std::string_view kFallbackPanelHost = "panel.corvane.app";

// Reads "corvaneMeta" and removes the member from `config`.
PanelMeta ExtractPanelMeta(std::string& config);

// The copy of `config` the TUN session writes and validates. `panel_host` may be empty.
std::string RewriteConfigForTun(const std::string& config, const std::string& panel_host);
// The same text, made from a configuration the caller no longer needs, without a second copy.
std::string RewriteConfigForTun(std::string&& config, const std::string& panel_host);

// Puts the api, server, host, DNS and catch-all rules first in the routing rules.
bool InjectRoutingRules(std::string& config, const std::string& server,
                        const std::vector<std::string>& hosts);

// One direct rule per non-empty host: an "ip" rule for an IPv4 literal, else a "domain" rule.
std::string BuildDirectRules(const std::vector<std::string>& hosts);

}  // namespace corvane::config
