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

// The route for a new piece of work: the tunnel service's when it is installed.
std::unique_ptr<ConnectionRoute> ChooseRoute();
bool ShouldUseTunnelService();

}  // namespace corvane::plugin
