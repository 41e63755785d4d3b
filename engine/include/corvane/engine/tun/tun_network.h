#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/engine/adapter_keeper.h"
#include "corvane/engine/restore_journal.h"
#include "corvane/platform/command_runner.h"
#include "corvane/platform/routes.h"
#include "corvane/platform/sockets.h"

namespace corvane::tun {

// The machine's routes and DNS for a TUN session: the adapter's address, the routes that keep
// the server, the public resolvers, the panel and the bypass subnets on the physical gateway,
// the default route through the adapter and its DNS servers, and undoing them.
//
// Only dotted quads reach a command line: resolver and routing-table results, or configuration
// values that passed IsIPv4Literal. The session thread and a stop on another thread may both
// get here; one lock keeps the fields consistent.
//
// With a restore journal, the undo of each change is on the disk before the change is made, and
// the journal is closed once the clean-up has undone them all; the machine is left as found,
// the bypass subnet routes included.
class TunNetwork {
 public:
  struct Dependencies {
    platform::CommandRunner& tools;  // netsh and route
    platform::Sockets& sockets;      // name resolution
    platform::RouteTable& routes;    // the default gateway
    AdapterKeeper& adapter;          // re-established after cleanup
  };

  explicit TunNetwork(Dependencies dependencies);

  // Before the first session; null for none.
  void SetRestoreJournal(RestoreJournal* journal);

  // The session's values from the configuration's meta member.
  void SetMeta(std::string panel_host, std::vector<std::string> bypass_subnets);
  std::string PanelHost() const;

  void EnableAdapter();      // first half of the address set-up
  void SetAdapterAddress();  // second half, after a pause
  // Host routes for the server (found in `config`) and the two public resolvers.
  void AddServerBypassRoutes(const std::string& config);
  void AddAppBypassRoute(const std::string& host);
  void AddLanBypassRoutes();
  // The IPv4 default route through the adapter, and the IPv6 one to it, so that IPv6 traffic
  // cannot leave beside the tunnel.
  void AddDefaultRoute();
  void ConfigureTunDns();
  void CleanupNetwork();

  // For tests: the fields after the operations.
  std::string ServerIp() const;
  std::vector<std::string> BypassRouteIps() const;
  std::vector<std::string> BypassSubnetAddresses() const;
  std::string DefaultGatewayValue() const;

 private:
  void Run(const std::string& command, std::uint32_t timeout_ms);
  void Journal(const std::vector<UndoEntry>& entries);
  // The remembered gateway, else a fresh lookup that is remembered when found. Lock held.
  std::string GatewayLocked();

  Dependencies dependencies_;
  mutable std::mutex mutex_;
  std::string server_ip_;
  std::vector<std::string> bypass_route_ips_;
  std::vector<std::string> bypass_subnet_addresses_;  // subnet routes added, for the clean-up
  RestoreJournal* journal_ = nullptr;
  std::string default_gateway_;
  std::string panel_host_;
  std::vector<std::string> bypass_subnets_;
};

// The mask for a bypass entry's prefix: /8, /16, /24 and /32 are networks; anything else, or
// no prefix, makes a host route.
std::string MaskForPrefix(std::string_view prefix);

}  // namespace corvane::tun
