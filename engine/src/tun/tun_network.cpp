#include "corvane/engine/tun/tun_network.h"

#include <algorithm>
#include <charconv>

#include "corvane/engine/config/server_discovery.h"
#include "corvane/engine/diagnostics.h"
#include "corvane/engine/hidden_commands.h"
#include "corvane/engine/network_probes.h"

namespace corvane::tun {
namespace {

constexpr std::uint32_t kEnableTimeoutMs = 10000;
constexpr std::uint32_t kCommandTimeoutMs = kNetworkCommandTimeoutMs;

constexpr const char* kEnableAdapter =
    "netsh interface set interface name=\"Corvane\" admin=ENABLED";
constexpr const char* kSetAddress =
    "netsh interface ip set address name=\"Corvane\" source=static addr=10.0.85.2 "
    "mask=255.255.255.0 gateway=none";
constexpr const char* kAddDefaultRoute =
    "netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1";
constexpr const char* kSetPrimaryDns =
    "netsh interface ipv4 set dns name=\"Corvane\" static 8.8.8.8 primary validate=no";
constexpr const char* kAddSecondaryDns =
    "netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 validate=no";
constexpr const char* kDeleteDefaultRoute = "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"";
constexpr const char* kDeleteDnsServers = "netsh interface ipv4 delete dns name=\"Corvane\" all";
constexpr const char* kDeleteDnsRoute1 = "route DELETE 8.8.8.8";
constexpr const char* kDeleteDnsRoute2 = "route DELETE 1.1.1.1";

std::string DeleteHostRoute(const std::string& address) { return "route DELETE " + address; }

std::string AddHostRoute(const std::string& address, const std::string& gateway) {
  return "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1";
}

std::string AddSubnetRoute(const std::string& address, const std::string& mask,
                           const std::string& gateway) {
  return "route ADD " + address + " MASK " + mask + " " + gateway + " METRIC 1";
}

}  // namespace

std::string MaskForPrefix(std::string_view prefix) {
  // Read as a decimal number; text that is not one (or does not fit) has no network mask.
  long long value = -1;
  const auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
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

void TunNetwork::Run(const std::string& command, std::uint32_t timeout_ms) {
  RunHiddenCommand(dependencies_.tools, command, timeout_ms);
}

void TunNetwork::SetMeta(std::string panel_host, std::vector<std::string> bypass_subnets) {
  std::lock_guard lock(mutex_);
  panel_host_ = std::move(panel_host);
  bypass_subnets_ = std::move(bypass_subnets);
  bypass_route_ips_.clear();
}

std::string TunNetwork::PanelHost() const {
  std::lock_guard lock(mutex_);
  return panel_host_;
}

void TunNetwork::EnableAdapter() { Run(kEnableAdapter, kEnableTimeoutMs); }

void TunNetwork::SetAdapterAddress() {
  Diagnostic(std::string("VPN Service: Executing: ") + kSetAddress);
  Run(kSetAddress, kCommandTimeoutMs);
}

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
  Run(DeleteHostRoute(address), kCommandTimeoutMs);
  server_ip_ = address;
  const std::string add = AddHostRoute(address, gateway);
  Diagnostic("VPN Service: Adding bypass route: " + add);
  Run(add, kCommandTimeoutMs);
  Run(kDeleteDnsRoute1, kCommandTimeoutMs);
  Run(kDeleteDnsRoute2, kCommandTimeoutMs);
  Diagnostic("VPN Service: Adding DNS bypass routes...");
  Run(AddHostRoute("8.8.8.8", gateway), kCommandTimeoutMs);
  Run(AddHostRoute("1.1.1.1", gateway), kCommandTimeoutMs);
}

std::string TunNetwork::GatewayLocked() {
  if (default_gateway_.empty()) {
    default_gateway_ = GetDefaultGateway(dependencies_.routes, dependencies_.tools);
  }
  return default_gateway_;
}

void TunNetwork::AddAppBypassRoute(const std::string& host) {
  if (host.empty()) return;
  const std::string address =
      IsIPv4Literal(host) ? host : ResolveToIPv4(dependencies_.sockets, host);
  if (address.empty()) return;
  std::lock_guard lock(mutex_);
  if (address == server_ip_ || std::find(bypass_route_ips_.begin(), bypass_route_ips_.end(),
                                         address) != bypass_route_ips_.end()) {
    return;
  }
  const std::string gateway = GatewayLocked();
  if (gateway.empty()) return;
  Run(DeleteHostRoute(address), kCommandTimeoutMs);
  const std::string add = AddHostRoute(address, gateway);
  Diagnostic("VPN Service: Adding app bypass route: " + add);
  Run(add, kCommandTimeoutMs);
  bypass_route_ips_.push_back(address);
}

void TunNetwork::AddLanBypassRoutes() {
  std::lock_guard lock(mutex_);
  if (bypass_subnets_.empty()) return;
  const std::string gateway = GatewayLocked();
  if (gateway.empty()) return;
  for (const std::string& entry : bypass_subnets_) {
    const std::size_t slash = entry.find('/');
    const std::string address = entry.substr(0, slash);
    // Only a dotted quad may reach the command interpreter.
    if (!IsIPv4Literal(address)) continue;
    const std::string mask = slash == std::string::npos
                                 ? MaskForPrefix("")
                                 : MaskForPrefix(std::string_view(entry).substr(slash + 1));
    Run(DeleteHostRoute(address), kCommandTimeoutMs);
    const std::string add = AddSubnetRoute(address, mask, gateway);
    Diagnostic("VPN Service: Adding LAN bypass route: " + add);
    Run(add, kCommandTimeoutMs);
  }
}

void TunNetwork::AddDefaultRoute() {
  Diagnostic(std::string("VPN Service: Adding default route: ") + kAddDefaultRoute);
  Run(kAddDefaultRoute, kCommandTimeoutMs);
}

void TunNetwork::ConfigureTunDns() {
  Diagnostic("VPN Service: Configuring DNS servers for TUN interface...");
  Run(kSetPrimaryDns, kCommandTimeoutMs);
  Run(kAddSecondaryDns, kCommandTimeoutMs);
  Diagnostic("VPN Service: DNS servers configured (8.8.8.8, 1.1.1.1)");
  Diagnostic("VPN Service: TUN interface configured and default route added");
}

void TunNetwork::CleanupNetwork() {
  std::lock_guard lock(mutex_);
  Diagnostic("VPN Service: Cleaning up network configuration...");
  Run(kDeleteDefaultRoute, kCommandTimeoutMs);
  if (!server_ip_.empty()) Run(DeleteHostRoute(server_ip_), kCommandTimeoutMs);
  for (const std::string& address : bypass_route_ips_)
    Run(DeleteHostRoute(address), kCommandTimeoutMs);
  bypass_route_ips_.clear();
  Run(kDeleteDnsRoute1, kCommandTimeoutMs);
  Run(kDeleteDnsRoute2, kCommandTimeoutMs);
  Run(kDeleteDnsServers, kCommandTimeoutMs);
  dependencies_.adapter.EnsurePersistentAdapter();
  server_ip_.clear();
  panel_host_.clear();
  bypass_subnets_.clear();
  default_gateway_.clear();
}

std::string TunNetwork::ServerIp() const {
  std::lock_guard lock(mutex_);
  return server_ip_;
}

std::vector<std::string> TunNetwork::BypassRouteIps() const {
  std::lock_guard lock(mutex_);
  return bypass_route_ips_;
}

std::string TunNetwork::DefaultGatewayValue() const {
  std::lock_guard lock(mutex_);
  return default_gateway_;
}

}  // namespace corvane::tun
