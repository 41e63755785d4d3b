#include "corvane/platform/platform.h"
#include "file_system.h"
#include "ipc_transport.h"
#include "network_adapters.h"
#include "paths.h"
#include "process_launcher.h"
#include "route_table.h"
#include "service_host.h"
#include "sockets.h"
#include "wintun_loader.h"

namespace corvane::platform {

Platform& DefaultPlatform() {
  static Platform* platform = [] {
    auto* launcher = new posix::PosixProcessLauncher();
    return new Platform{
        *launcher,
        *new InterpreterCommandRunner(*launcher),
        *new RecordingCommandRunner(),
        *new posix::PosixSockets(),
        *new posix::ProcRouteTable(),
        *new posix::PosixPaths(),
        *new posix::PosixFileSystem(),
        *new posix::UnixSocketTransport(),
        *new posix::NoServiceManager(),
        *new posix::PosixNetworkAdapters(),
        *new posix::UnavailableWintunLoader(),
    };
  }();
  return *platform;
}

}  // namespace corvane::platform
