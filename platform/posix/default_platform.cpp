#include "corvane/platform/platform.h"
#include "file_system.h"
#include "ipc_transport.h"
#include "network_adapters.h"
#include "openssl_channels.h"
#include "paths.h"
#include "process_launcher.h"
#include "process_liveness.h"
#include "route_table.h"
#include "service_host.h"
#include "service_installer.h"
#include "service_manager.h"
#include "sockets.h"
#include "wintun_loader.h"

namespace corvane::platform {

Platform& DefaultPlatform() {
  static Platform* platform = [] {
    auto* launcher = new posix::PosixProcessLauncher();
    auto* paths = new posix::PosixPaths();
    auto* files = new posix::PosixFileSystem();
    // The Windows tools, the system proxy settings and the ending of the session's programs are
    // recorded, not applied; the journal lets a person (or a check from outside) see them, next
    // to the tunnel log's folder.
    const std::string journal =
        RecordedCommandsJournal(paths->TunnelLog().base_directory + "/recorded-commands.log");
    return new Platform{
        *launcher,
        *new InterpreterCommandRunner(*launcher),
        *new RecordingCommandRunner(RecordingCommandRunner::kDefaultCapacity, *files, journal),
        *new posix::PosixSockets(),
        *new posix::ProcRouteTable(),
        *paths,
        *files,
        *new posix::UnixSocketTransport(),
        *new posix::NoServiceManager(),
        *new posix::DevelopmentServiceManager(
            *launcher, posix::DevelopmentServiceManager::ProgramFromEnvironment()),
        *new posix::UnsupportedServiceInstaller(),
        *new posix::PosixNetworkAdapters(),
        *new posix::UnavailableWintunLoader(),
        *new RecordingSystemProxy(*files, journal),
        *new posix::PosixLoopbackConnector(),
        *new posix::OpenSslChannels(),
        *new posix::ProcLiveness(),
        *new RecordingProgramInstances(*files, journal),
    };
  }();
  return *platform;
}

}  // namespace corvane::platform
