#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/service_host.h"

namespace corvane::platform {

// What a service manager reports about one service.
struct InstalledServiceStatus {
  ServiceState state = ServiceState::kStopped;
  // The service's process while it has one; 0 when stopped or unknown.
  std::uint32_t process_id = 0;
  // While a state is pending: the service's last check point, and how long it said to wait for
  // the next one. A check point that advances is a start or stop that is still making progress.
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
};

enum class ServiceStartOutcome { kStarted, kAlreadyRunning, kFailed };

// A service opened through the service manager, with the rights it was opened for. Destroying it
// closes it.
class ManagedService {
 public:
  virtual ~ManagedService() = default;
  // nullopt when the status cannot be read.
  virtual std::optional<InstalledServiceStatus> Query() = 0;
  // Starts it without arguments.
  virtual ServiceStartOutcome Start() = 0;
  // Sends the stop control; true when it was accepted.
  virtual bool SendStop() = 0;
};

// The rights a service is opened with (any combination).
struct ServiceAccess {
  bool query = true;
  bool start = false;
  bool stop = false;
};

struct ServiceOpening {
  enum class Status {
    kOpened,
    // The service manager itself could not be reached.
    kManagerUnavailable,
    // The manager answered, but the service is not installed or cannot be opened.
    kServiceUnavailable,
    // The service is there, but its access list refuses this account the rights asked for.
    kRightsRefused,
  };
  Status status = Status::kManagerUnavailable;
  std::unique_ptr<ManagedService> service;  // with kOpened
  std::uint32_t system_error = 0;
};

// The client side of the system's service manager: open an installed service, read its state,
// start it, send it the stop control. Windows: the Service Control Manager. Elsewhere there is
// none, except a development backend that runs the tunnel service's console program as a child
// when asked to.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceOpening Open(const std::string& service_name, const ServiceAccess& access) = 0;
};

}  // namespace corvane::platform
