#include "corvane/engine/config/tun_config.h"

#include "corvane/engine/config/config_patterns.h"
#include "corvane/engine/config/server_discovery.h"
#include "corvane/engine/config/text_insert.h"
#include "corvane/engine/diagnostics.h"
#include "corvane/engine/network_probes.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/memory.h"

namespace corvane::config {
namespace {

// The quotes are part of the key, so only the quoted member name matches, not the bare word.
constexpr std::string_view kMetaKey = "\"corvaneMeta\"";

// Each block starts with a newline and ends with a comma because it goes right after the opening
// brace, in front of the existing members.
constexpr std::string_view kStatsBlock = "\n\"stats\": {},";
constexpr std::string_view kPolicyBlock =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true "
    "} },";
constexpr std::string_view kApiBlock =
    "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";
constexpr std::string_view kDnsBlock =
    "\n\"dns\": {\n  \"servers\": [\n    \"8.8.8.8\",\n    \"1.1.1.1\"\n  ]\n},";
constexpr std::string_view kListenReplacement = "\"listen\": \"127.0.0.1\"";
// Inserted right after the inbounds '[', so its trailing comma separates it from the inbound that
// was first before.
constexpr std::string_view kApiInbound =
    "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
    "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n  "
    "  },";
// Always the first injected rule, so traffic from the api inbound reaches the api outbound before
// any catch-all rule can take it.
constexpr std::string_view kApiRule =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": "
    "\"api\"\n    },\n";
// The last rule ends with a comma; InjectRoutingRules drops that comma wherever these rules must
// close an array.
constexpr std::string_view kTailRules =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n"
    "      \"outboundTag\": \"direct\"\n    },\n    {\n      \"type\": \"field\",\n"
    "      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    },\n";
constexpr std::string_view kRoutingHead =
    "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n";
constexpr std::string_view kRoutingFoot = "  ]\n},";
constexpr std::string_view kRulesHead = "\n  \"rules\": [\n";
constexpr std::string_view kRulesFoot = "  ],";
constexpr std::string_view kDirectRuleStart = "    {\n      \"type\": \"field\",\n      \"";
constexpr std::string_view kDirectRuleMiddle = "\": [\"";
constexpr std::string_view kDirectRuleEnd = "\"],\n      \"outboundTag\": \"direct\"\n    },\n";

bool IsMetaSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Erases the member from its key to the closing brace of its value. Example: in `{"a":1,
// "corvaneMeta": {...}}` the start backs over the space and comma, leaving `{"a":1}`. In
// `{"corvaneMeta": {...}, "a":1}` no comma lies before it, so the comma after it is taken instead,
// again leaving `{"a":1}`.
void RemoveMetaMember(std::string& config, std::size_t key) {
  std::size_t start = key;
  while (start > 0 && IsMetaSpace(config[start - 1])) --start;
  bool comma_before = false;
  if (start > 0 && config[start - 1] == ',') {
    --start;
    comma_before = true;
  }
  // The first brace after the key is taken as the start of the value; without one, or with
  // unbalanced braces, the text stays unchanged.
  const std::size_t brace = config.find('{', key);
  if (brace == std::string::npos) return;
  // Plain depth count: the member's value is the application's own, written without braces
  // inside its strings.
  long depth = 0;
  std::size_t end = std::string::npos;
  for (std::size_t i = brace; i < config.size(); ++i) {
    if (config[i] == '{') ++depth;
    if (config[i] == '}' && --depth == 0) {
      end = i + 1;
      break;
    }
  }
  if (end == std::string::npos) return;
  while (end < config.size() && IsMetaSpace(config[end])) ++end;
  // At most one comma is removed in total, so the surrounding object keeps one separator between
  // its remaining members.
  if (end < config.size() && config[end] == ',' && !comma_before) ++end;
  config.erase(start, end - start);
}

// Builds the result in a new string and swaps it in, so the text is untouched when nothing
// matches.
void ReplaceAll(std::string& text, const TextPattern& pattern, std::string_view replacement) {
  std::string result;
  std::size_t copied = 0;
  for (std::optional<TextMatch> match = pattern.Search(text); match;
       match = pattern.Search(text, match->end)) {
    result.append(text, copied, match->begin - copied);
    result.append(replacement);
    copied = match->end;
    // An empty match would be found again at the same position forever, so the loop stops after
    // replacing it once.
    if (match->end == match->begin) break;
  }
  if (copied == 0 && result.empty()) return;
  result.append(text, copied, std::string::npos);
  text = std::move(result);
}

}  // namespace

// The host and bypass patterns are searched over the whole text, not only inside the meta member.
// Without the key, an empty meta is returned and the text is not changed.
PanelMeta ExtractPanelMeta(std::string& config) {
  PanelMeta meta;
  if (config.size() < kMetaKey.size()) return meta;
  const std::size_t key = FindText(config, kMetaKey);
  if (key == std::string::npos) return meta;

  if (const auto host = patterns::PanelHost().Search(config)) {
    meta.panelHost = std::string(host->Capture(config));
  }
  if (const auto list = patterns::BypassList().Search(config)) {
    const std::string_view body = list->Capture(config);
    // Each list item match inside the captured bypass body becomes one subnet, in text order.
    for (auto item = patterns::ListItem().Search(body); item;
         item = patterns::ListItem().Search(body, item->end)) {
      meta.bypassSubnets.emplace_back(item->Capture(body));
    }
  }
  // Removal comes last, so every capture above was read from the unedited text.
  RemoveMetaMember(config, key);
  return meta;
}

std::string BuildDirectRules(const std::vector<std::string>& hosts) {
  std::string rules;
  for (const std::string& host : hosts) {
    if (host.empty()) continue;
    rules.append(kDirectRuleStart);
    rules.append(IsIPv4Literal(host) ? "ip" : "domain");
    rules.append(kDirectRuleMiddle);
    rules.append(host);
    rules.append(kDirectRuleEnd);
  }
  return rules;
}

// Rule order is the api rule, the server, the hosts, then the tail rules. Returns false when there
// is nothing to add or when no '[' or '{' follows the routing key.
bool InjectRoutingRules(std::string& config, const std::string& server,
                        const std::vector<std::string>& hosts) {
  if (server.empty() && hosts.empty()) return false;
  std::string rules(kApiRule);
  if (!server.empty()) rules += BuildDirectRules({server});
  rules += BuildDirectRules(hosts);
  rules.append(kTailRules);
  // The copy loses the comma after the last tail rule, so it can close a new array. The full text
  // keeps that comma to sit in front of existing rules.
  std::string rules_without_last_comma = rules;
  rules_without_last_comma.erase(rules_without_last_comma.rfind(','), 1);

  const std::size_t routing = FindText(config, "\"routing\"");
  // Without a routing member, a whole new routing object goes after the first brace, and success
  // depends on that insert.
  if (routing == std::string::npos) {
    return InsertAfterFirstBrace(
        config, std::string(kRoutingHead) + rules_without_last_comma + std::string(kRoutingFoot));
  }
  const std::size_t rules_key = FindText(config, "\"rules\"", routing);
  if (rules_key != std::string::npos) {
    const std::size_t bracket = config.find('[', rules_key);
    if (bracket == std::string::npos) return false;
    // Inserted at the start of the existing array, so these rules come before every rule already
    // there.
    InsertBlock(config, bracket + 1, "\n" + rules);
    return true;
  }
  // A routing object without rules gets a new rules array at its start.
  const std::size_t brace = config.find('{', routing);
  if (brace == std::string::npos) return false;
  InsertBlock(config, brace + 1,
              std::string(kRulesHead) + rules_without_last_comma + std::string(kRulesFoot));
  return true;
}

namespace {

// Every edit of the TUN rewrite after the server address has been read, on `out` in place.
void RewriteForTun(std::string& out, const std::string& server, const std::string& panel_host) {
  ReplaceAll(out, patterns::Ipv6LoopbackListen(), kListenReplacement);

  // Each missing block goes right after the first brace, in front of the ones before it. No
  // block contains another's key, so testing them all first and inserting once gives the same
  // text as inserting one by one.
  std::string head;
  // Read before anything is inserted. The DNS diagnostic is only written when the text had a brace
  // to insert after.
  const bool has_brace = out.find('{') != std::string::npos;
  const bool add_dns = FindText(out, "\"dns\"") == std::string::npos;
  if (add_dns) head.append(kDnsBlock);
  if (FindText(out, "\"api\"") == std::string::npos) head.append(kApiBlock);
  if (FindText(out, "\"policy\"") == std::string::npos) head.append(kPolicyBlock);
  if (FindText(out, "\"stats\"") == std::string::npos) head.append(kStatsBlock);
  if (!head.empty()) InsertAfterFirstBrace(out, head);
  if (add_dns && has_brace) Diagnostic("VPN Service: Added DNS block (8.8.8.8, 1.1.1.1)");

  // Without a panel host, the fallback host still gets a direct rule.
  const std::vector<std::string> hosts = {panel_host.empty() ? std::string(kFallbackPanelHost)
                                                             : panel_host};
  if (InjectRoutingRules(out, server, hosts)) {
    Diagnostic("VPN Service: Added routing rules - VPN server (" + server +
               ") + app panel -> direct, all other -> proxy");
    TunnelLog("Xray routing rules injected (api/stats + bypass)");
  } else {
    TunnelLog("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  const std::size_t inbounds = FindText(out, "\"inbounds\"");
  // One dokodemo-door anywhere in the text is enough to skip the API inbound.
  if (inbounds != std::string::npos && FindText(out, "dokodemo-door") == std::string::npos) {
    const std::size_t bracket = out.find('[', inbounds);
    if (bracket != std::string::npos) InsertBlock(out, bracket + 1, kApiInbound);
  }
}

// Room for every block the rewrite inserts, so a large text is never moved again as it grows.
std::size_t RoomForRewrite(std::size_t size, const std::string& server,
                           const std::string& panel_host) {
  // The fixed 4096 covers the constant blocks; the server and panel host are added because each
  // can appear in an injected rule.
  return size + 4096 + panel_host.size() + server.size();
}

}  // namespace

std::string RewriteConfigForTun(const std::string& config, const std::string& panel_host) {
  // Read from the unedited text, before any rule is injected.
  const std::string server = ExtractServerAddress(config);
  std::string out;
  // The capacity is reserved on the empty string, and the large-page hint is given for that buffer
  // before the copy is assigned into it.
  out.reserve(RoomForRewrite(config.size(), server, panel_host));
  platform::PreferLargePages(out.data(), out.capacity());
  out = config;
  RewriteForTun(out, server, panel_host);
  return out;
}

// Takes over the caller's buffer and grows it afterwards; this path gives no large-page hint.
std::string RewriteConfigForTun(std::string&& config, const std::string& panel_host) {
  const std::string server = ExtractServerAddress(config);
  std::string out = std::move(config);
  out.reserve(RoomForRewrite(out.size(), server, panel_host));
  RewriteForTun(out, server, panel_host);
  return out;
}

}  // namespace corvane::config
