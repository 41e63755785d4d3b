#pragma once

#include <memory>
#include <string>

namespace corvane::plugin {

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

// The route for a new piece of work: the tunnel service's whenever it is installed, in either
// mode; in process otherwise.
std::unique_ptr<ConnectionRoute> ChooseRoute();
bool ShouldUseTunnelService();

}  // namespace corvane::plugin
