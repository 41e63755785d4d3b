#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "corvane/platform/processes.h"
#include "corvane/platform/service_manager.h"

namespace corvane::platform::posix {

// There is no service manager here. For development, CORVANE_DEV_TUNNEL_SERVICE names the tunnel
// service's console program; every service name is then "installed" as that program, which this
// backend runs as its own child (`PROGRAM --console`, its standard input a pipe that the stop
// control closes). Without the variable no service is installed.
class DevelopmentServiceManager final : public ServiceManager {
 public:
  // `program` empty: nothing is installed.
  DevelopmentServiceManager(ProcessLauncher& launcher, std::string program);
  // The program named by CORVANE_DEV_TUNNEL_SERVICE, if any.
  static std::string ProgramFromEnvironment();

  ServiceOpening Open(const std::string& service_name, const ServiceAccess& access) override;

  // The child's state, shared by every opened service.
  struct Child;

 private:
  ProcessLauncher& launcher_;
  const std::string program_;
  std::shared_ptr<Child> child_;
};

}  // namespace corvane::platform::posix
