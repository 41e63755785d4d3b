#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace corvane::ipc {
class TunnelServiceClient;
}

namespace corvane::plugin {

class UserProxySetting;
struct ConnectionReading;

// Where a connection runs: inside this process through the engine, or inside the tunnel service.
class ConnectionRoute {
 public:
  virtual ~ConnectionRoute() = default;
  // In process, TUN and proxy mode alike need an elevated process.
  virtual bool NeedsElevation() const = 0;
  virtual bool Start(const std::string& configuration, bool proxy_only, std::string& error) = 0;
  // Stops whatever connection runs now (an aborted start, the first half of a restart).
  virtual void Stop() = 0;
  // The user's disconnect: the stop, and in process the cleanup after it.
  virtual void Disconnect() = 0;
};

// The engine's own route, in this process.
std::unique_ptr<ConnectionRoute> InProcessRoute();

// The tunnel service's route: both modes run inside CorvaneTunnel, which is started or restarted
// as needed. It needs no elevation here: the service has it.
std::unique_ptr<ConnectionRoute> TunnelServiceRoute();
// What the tunnel service's route works on.
struct ServiceRoutePorts {
  ipc::TunnelServiceClient& client;
  UserProxySetting& user_proxy;
  // Undoes what an earlier plugin process left in the user's settings.
  std::function<void()> replay_leftover_journals;
  // Between two asks for the port of a proxy-mode session.
  std::function<void(std::chrono::milliseconds)> pause;
};
std::unique_ptr<ConnectionRoute> TunnelServiceRoute(ServiceRoutePorts ports);

// One status reading of the session in the tunnel service. The user's proxy setting follows it:
// moved with the session's port, and taken back once the session is gone, whether the service
// says so or its service manager reports it stopped (a stopped service holds no session).
ConnectionReading ReadServiceConnection(ipc::TunnelServiceClient& client,
                                        UserProxySetting& user_proxy);

// The route for a new piece of work: the tunnel service's whenever it is installed, in either
// mode; in process otherwise.
std::unique_ptr<ConnectionRoute> ChooseRoute();
bool ShouldUseTunnelService();

}  // namespace corvane::plugin
