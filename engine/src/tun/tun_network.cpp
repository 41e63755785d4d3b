/*
 * Applies and removes the routing and DNS changes for a tunnel session through hidden shell
 * commands. TunNetwork keeps the session's state under its mutex: the resolved server address,
 * per-host bypass addresses, LAN subnet addresses, the panel host and a cached default gateway.
 * Each Add step records its undo entries in the restore journal, when one is set, before running
 * its commands, so each change is on record before it is made. CleanupNetwork deletes everything
 * the object knows of, closes the journal and resets the state.
 */
#include "corvane/engine/tun/tun_network.h"

#include <algorithm>
#include <charconv>

#include "corvane/engine/config/server_discovery.h"
#include "corvane/engine/diagnostics.h"
#include "corvane/engine/hidden_commands.h"
#include "corvane/engine/network_probes.h"
#include "corvane/engine/tun/network_commands.h"

namespace corvane::tun {
namespace {

// Enabling the adapter gets a longer limit than the other commands.
constexpr std::uint32_t kEnableTimeoutMs = 10000;
constexpr std::uint32_t kCommandTimeoutMs = kNetworkCommandTimeoutMs;

using Kind = UndoEntry::Kind;

}  // namespace

std::string MaskForPrefix(std::string_view prefix) {
  // Read as a decimal number; text that is not one (or does not fit) has no network mask.
  long long value = -1;
  const auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
  // Trailing text also fails: "24x" stops at 'x' and gives the host mask.
  if (ec != std::errc() || end != prefix.data() + prefix.size()) return "255.255.255.255";
  switch (value) {
    case 8:
      return "255.0.0.0";
    case 16:
      return "255.255.0.0";
    case 24:
      return "255.255.255.0";
    default:
      return "255.255.255.255";
  }
}

TunNetwork::TunNetwork(Dependencies dependencies) : dependencies_(dependencies) {}

// Output and exit status are discarded, so callers cannot tell whether a route change took effect.
void TunNetwork::Run(const std::string& command, std::uint32_t timeout_ms) {
  RunHiddenCommand(dependencies_.tools, command, timeout_ms);
}

void TunNetwork::SetRestoreJournal(RestoreJournal* journal) {
  std::lock_guard lock(mutex_);
  journal_ = journal;
}

// An empty list is not recorded.
void TunNetwork::Journal(const std::vector<UndoEntry>& entries) {
  if (journal_ != nullptr && !entries.empty()) journal_->Record(entries);
}

void TunNetwork::SetMeta(std::string panel_host, std::vector<std::string> bypass_subnets) {
  std::lock_guard lock(mutex_);
  panel_host_ = std::move(panel_host);
  bypass_subnets_ = std::move(bypass_subnets);
  // New metadata starts a fresh list of per-host bypass addresses, so a host added in an earlier
  // session is routed again rather than skipped as a duplicate.
  bypass_route_ips_.clear();
}

std::string TunNetwork::PanelHost() const {
  std::lock_guard lock(mutex_);
  return panel_host_;
}

void TunNetwork::EnableAdapter() { Run(kEnableAdapterCommand, kEnableTimeoutMs); }

void TunNetwork::SetAdapterAddress() {
  Diagnostic(std::string("VPN Service: Executing: ") + kSetAddressCommand);
  Run(kSetAddressCommand, kCommandTimeoutMs);
}

// Each failed step (no server address in the config, no resolution, no gateway) returns before any
// route is journaled or touched; the log shows which step failed.
void TunNetwork::AddServerBypassRoutes(const std::string& config) {
  const std::string server = config::ExtractServerAddress(config);
  if (server.empty()) {
    Diagnostic("VPN Service: WARNING - Could not extract server address from config");
    return;
  }
  Diagnostic("VPN Service: Extracting server address: " + server);
  const std::string address = ResolveToIPv4(dependencies_.sockets, server);
  if (address.empty()) {
    Diagnostic("VPN Service: WARNING - Could not resolve server address");
    return;
  }
  Diagnostic("VPN Service: Resolved server to IP: " + address);
  const std::string gateway = GetDefaultGateway(dependencies_.routes, dependencies_.tools);
  if (gateway.empty()) {
    Diagnostic("VPN Service: WARNING - Could not find default gateway for bypass route");
    return;
  }
  std::lock_guard lock(mutex_);
  default_gateway_ = gateway;
  Diagnostic("VPN Service: Default gateway: " + gateway);
  // All three deletions are journaled before any route command runs.
  Journal({UndoEntry::DeleteRoute(address), UndoEntry::DeleteRoute(kPrimaryDnsServer),
           UndoEntry::DeleteRoute(kSecondaryDnsServer)});
  // Deleting first lets the add below replace any route to the same address left from before.
  Run(DeleteHostRouteCommand(address), kCommandTimeoutMs);
  server_ip_ = address;
  const std::string add = AddHostRouteCommand(address, gateway);
  Diagnostic("VPN Service: Adding bypass route: " + add);
  Run(add, kCommandTimeoutMs);
  // The two DNS server addresses also get host routes via the gateway, more specific than the
  // tunnel's default route.
  Run(DeleteHostRouteCommand(kPrimaryDnsServer), kCommandTimeoutMs);
  Run(DeleteHostRouteCommand(kSecondaryDnsServer), kCommandTimeoutMs);
  Diagnostic("VPN Service: Adding DNS bypass routes...");
  Run(AddHostRouteCommand(kPrimaryDnsServer, gateway), kCommandTimeoutMs);
  Run(AddHostRouteCommand(kSecondaryDnsServer, gateway), kCommandTimeoutMs);
}

// The caller must hold mutex_. The gateway is looked up once and cached, but an empty result is
// not cached, so the next call tries again.
std::string TunNetwork::GatewayLocked() {
  if (default_gateway_.empty()) {
    default_gateway_ = GetDefaultGateway(dependencies_.routes, dependencies_.tools);
  }
  return default_gateway_;
}

void TunNetwork::AddAppBypassRoute(const std::string& host) {
  if (host.empty()) return;
  // A literal address skips resolution; a name that does not resolve adds nothing.
  const std::string address =
      IsIPv4Literal(host) ? host : ResolveToIPv4(dependencies_.sockets, host);
  if (address.empty()) return;
  std::lock_guard lock(mutex_);
  // Duplicates are skipped: the server already has its own route, and a host added earlier in this
  // session is not routed twice.
  if (address == server_ip_ || std::find(bypass_route_ips_.begin(), bypass_route_ips_.end(),
                                         address) != bypass_route_ips_.end()) {
    return;
  }
  const std::string gateway = GatewayLocked();
  if (gateway.empty()) return;
  Journal({UndoEntry::DeleteRoute(address)});
  Run(DeleteHostRouteCommand(address), kCommandTimeoutMs);
  const std::string add = AddHostRouteCommand(address, gateway);
  Diagnostic("VPN Service: Adding app bypass route: " + add);
  Run(add, kCommandTimeoutMs);
  bypass_route_ips_.push_back(address);
}

void TunNetwork::AddLanBypassRoutes() {
  std::lock_guard lock(mutex_);
  if (bypass_subnets_.empty()) return;
  const std::string gateway = GatewayLocked();
  if (gateway.empty()) return;
  std::vector<UndoEntry> undo;
  // Two passes: every valid subnet address is journaled first, then the routes are changed, so the
  // journal lists them all before any command runs.
  for (const std::string& entry : bypass_subnets_) {
    const std::string address = entry.substr(0, entry.find('/'));
    if (IsIPv4Literal(address)) undo.push_back(UndoEntry::DeleteRoute(address));
  }
  Journal(undo);
  for (const std::string& entry : bypass_subnets_) {
    const std::size_t slash = entry.find('/');
    const std::string address = entry.substr(0, slash);
    // Only a dotted quad may reach the command interpreter.
    if (!IsIPv4Literal(address)) continue;
    const std::string mask = slash == std::string::npos
                                 ? MaskForPrefix("")
                                 : MaskForPrefix(std::string_view(entry).substr(slash + 1));
    // Deletion uses the address alone, the same form CleanupNetwork later uses for these routes.
    Run(DeleteHostRouteCommand(address), kCommandTimeoutMs);
    const std::string add = AddSubnetRouteCommand(address, mask, gateway);
    Diagnostic("VPN Service: Adding LAN bypass route: " + add);
    Run(add, kCommandTimeoutMs);
    // An address listed twice is kept once, so cleanup deletes it once.
    if (std::find(bypass_subnet_addresses_.begin(), bypass_subnet_addresses_.end(), address) ==
        bypass_subnet_addresses_.end()) {
      bypass_subnet_addresses_.push_back(address);
    }
  }
}

void TunNetwork::AddDefaultRoute() {
  // Both entries are journaled as a pair before either route is added.
  Journal({UndoEntry::Of(Kind::kDeleteDefaultRoute), UndoEntry::Of(Kind::kDeleteIpv6DefaultRoute)});
  Diagnostic(std::string("VPN Service: Adding default route: ") + kAddDefaultRouteCommand);
  Run(kAddDefaultRouteCommand, kCommandTimeoutMs);
  Diagnostic(std::string("VPN Service: Adding IPv6 default route: ") + kAddIpv6DefaultRouteCommand);
  Run(kAddIpv6DefaultRouteCommand, kCommandTimeoutMs);
}

void TunNetwork::ConfigureTunDns() {
  Diagnostic("VPN Service: Configuring DNS servers for TUN interface...");
  // One undo entry covers both DNS commands below.
  Journal({UndoEntry::Of(Kind::kDeleteDnsServers)});
  Run(kSetPrimaryDnsCommand, kCommandTimeoutMs);
  Run(kAddSecondaryDnsCommand, kCommandTimeoutMs);
  Diagnostic("VPN Service: DNS servers configured (8.8.8.8, 1.1.1.1)");
  Diagnostic("VPN Service: TUN interface configured and default route added");
}

// Runs the fixed default-route and DNS deletions whether or not they were added, plus a deletion
// for every address recorded this session.
void TunNetwork::CleanupNetwork() {
  std::lock_guard lock(mutex_);
  Diagnostic("VPN Service: Cleaning up network configuration...");
  // The IPv6 default route is removed before the IPv4 one, the reverse of the order in
  // AddDefaultRoute.
  Run(kDeleteIpv6DefaultRouteCommand, kCommandTimeoutMs);
  Run(kDeleteDefaultRouteCommand, kCommandTimeoutMs);
  if (!server_ip_.empty()) Run(DeleteHostRouteCommand(server_ip_), kCommandTimeoutMs);
  for (const std::string& address : bypass_route_ips_)
    Run(DeleteHostRouteCommand(address), kCommandTimeoutMs);
  bypass_route_ips_.clear();
  // The session's subnet routes go too, so that the machine is left as it was found.
  for (const std::string& address : bypass_subnet_addresses_)
    Run(DeleteHostRouteCommand(address), kCommandTimeoutMs);
  bypass_subnet_addresses_.clear();
  Run(DeleteHostRouteCommand(kPrimaryDnsServer), kCommandTimeoutMs);
  Run(DeleteHostRouteCommand(kSecondaryDnsServer), kCommandTimeoutMs);
  Run(kDeleteDnsServersCommand, kCommandTimeoutMs);
  // The journal is closed only after every deletion has run.
  if (journal_ != nullptr) journal_->Close();
  // Pairs with the ReleaseForVpnSession call made on the adapter when a session starts.
  dependencies_.adapter.EnsurePersistentAdapter();
  // State is reset last; clearing the gateway cache makes the next session look it up again.
  server_ip_.clear();
  panel_host_.clear();
  bypass_subnets_.clear();
  default_gateway_.clear();
}

std::string TunNetwork::ServerIp() const {
  std::lock_guard lock(mutex_);
  return server_ip_;
}

// Accessors return copies taken under the lock.
std::vector<std::string> TunNetwork::BypassRouteIps() const {
  std::lock_guard lock(mutex_);
  return bypass_route_ips_;
}

std::vector<std::string> TunNetwork::BypassSubnetAddresses() const {
  std::lock_guard lock(mutex_);
  return bypass_subnet_addresses_;
}

std::string TunNetwork::DefaultGatewayValue() const {
  std::lock_guard lock(mutex_);
  return default_gateway_;
}

}  // namespace corvane::tun
