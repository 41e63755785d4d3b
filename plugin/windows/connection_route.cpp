#include "connection_route.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include "corvane/engine/process_journals.h"
#include "corvane/engine/vpn_engine.h"
#include "plugin_state.h"
#include "user_proxy.h"
#include "vpn_ipc_client.h"

namespace corvane::plugin {
namespace {

class EngineRoute : public ConnectionRoute {
 public:
  bool NeedsElevation() const override { return true; }
  bool Start(const std::string& configuration, bool proxy_only, std::string& error) override {
    return VpnEngine::Instance().Start(configuration, proxy_only, &error);
  }
  void Stop() override { VpnEngine::Instance().Stop(); }
  void Disconnect() override {
    VpnEngine::Instance().Stop();
    VpnEngine::Instance().ForceCleanup();
  }
};

// The service's proxy-mode session sets the proxy setting of the service's own account, which
// the user's programs never read: the user's own setting is pointed at the session's SOCKS port
// here, as soon as the service names it, and taken back whenever the session ends.
constexpr std::chrono::milliseconds kSocksPortPoll{250};
constexpr int kSocksPortPolls = 40;  // about ten seconds

constexpr char kNoSocksPort[] =
    "Corvane tunnel service did not report the proxy port of the connection.";
constexpr char kUserProxyRefused[] = "Could not point the system proxy setting at the connection.";

// What the wait for a proxy-mode session's SOCKS port found.
struct SocksPortWait {
  std::uint16_t port = 0;  // 0: none
  // The session was gone before it named one: stopped meanwhile (a disconnect, say) or ended.
  bool session_gone = false;
};

class ServiceRoute : public ConnectionRoute {
 public:
  explicit ServiceRoute(ServiceRoutePorts ports) : ports_(std::move(ports)) {}

  bool NeedsElevation() const override { return false; }
  bool Start(const std::string& configuration, bool proxy_only, std::string& error) override {
    // What an earlier plugin process left in the user's settings when it ended without its
    // clean-up goes first.
    ports_.replay_leftover_journals();
    // Whatever ran before is gone: a TUN session needs no proxy, a proxy session sets its own.
    ports_.user_proxy.Clear();
    if (!ports_.client.StartWithEnsure(configuration, proxy_only, &error)) return false;
    if (!proxy_only) return true;
    const SocksPortWait waited = AwaitSocksPort();
    // The start itself is finished: whether its session is still wanted (a disconnect may have
    // stopped it meanwhile) is the caller's to judge, and the status poll reports one that ended.
    if (waited.session_gone) return true;
    if (waited.port != 0 && ports_.user_proxy.Apply(waited.port)) return true;
    // Shown connected, the user's programs would still go direct.
    error = waited.port == 0 ? kNoSocksPort : kUserProxyRefused;
    ports_.client.Stop(nullptr);
    return false;
  }
  // A stop that fails leaves nothing else to undo here: the service's session is its own.
  void Stop() override {
    ports_.client.Stop(nullptr);
    ports_.user_proxy.Clear();
  }
  void Disconnect() override { Stop(); }

 private:
  SocksPortWait AwaitSocksPort() {
    for (int poll = 0; poll < kSocksPortPolls; ++poll) {
      ipc::StatusPayload status;
      if (ports_.client.QueryStatus(&status, nullptr)) {
        if (!status.running) return {0, true};
        if (status.socks_port != 0) return {status.socks_port, false};
      } else if (ports_.client.IsServiceStopped()) {
        return {0, true};  // a stopped service holds no session
      }
      ports_.pause(kSocksPortPoll);
    }
    return {};
  }

  const ServiceRoutePorts ports_;
};

}  // namespace

std::unique_ptr<ConnectionRoute> InProcessRoute() { return std::make_unique<EngineRoute>(); }

std::unique_ptr<ConnectionRoute> TunnelServiceRoute(ServiceRoutePorts ports) {
  return std::make_unique<ServiceRoute>(std::move(ports));
}

std::unique_ptr<ConnectionRoute> TunnelServiceRoute() {
  return TunnelServiceRoute(
      {ipc::VpnIpcClient::Client(), ProcessUserProxy(), [] { ReplayLeftoverJournals(); },
       [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }});
}

ConnectionReading ReadServiceConnection(ipc::TunnelServiceClient& client,
                                        UserProxySetting& user_proxy) {
  ConnectionReading reading;
  ipc::StatusPayload status;
  reading.read = client.QueryStatus(&status, nullptr);
  if (!reading.read) {
    // Unanswered: a service that is merely busy or slow says nothing about its session, but a
    // stopped one has none.
    if (!client.IsServiceStopped()) return reading;
    reading.read = true;
    status = ipc::StatusPayload{};
  }
  if (!status.running) {
    user_proxy.Clear();
  } else if (status.socks_port != 0) {
    user_proxy.Apply(status.socks_port);
  }
  reading.running = status.running;
  reading.uplink = static_cast<std::uint64_t>(status.up);
  reading.downlink = static_cast<std::uint64_t>(status.down);
  reading.ready = status.tunnel;
  return reading;
}

bool ShouldUseTunnelService() { return ipc::VpnIpcClient::IsServiceInstalled(); }

std::unique_ptr<ConnectionRoute> ChooseRoute() {
  return ShouldUseTunnelService() ? TunnelServiceRoute() : InProcessRoute();
}

}  // namespace corvane::plugin
