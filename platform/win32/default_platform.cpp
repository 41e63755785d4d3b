#include "corvane/platform/platform.h"

#include "win32/file_system.h"
#include "win32/ipc_transport.h"
#include "win32/network_adapters.h"
#include "win32/paths.h"
#include "win32/process_launcher.h"
#include "win32/process_liveness.h"
#include "win32/process_table.h"
#include "win32/route_table.h"
#include "win32/schannel_channels.h"
#include "win32/service_host.h"
#include "win32/service_installer.h"
#include "win32/service_manager.h"
#include "win32/sockets.h"
#include "win32/wininet_system_proxy.h"
#include "win32/wintun_loader.h"

namespace corvane::platform {

Platform& DefaultPlatform() {
  // Never deleted, so that code running in other static destructors can still use it. The
  // constructors do nothing but allocate; a process that cannot allocate a few dozen bytes
  // at start-up cannot run at all, hence noexcept (terminate) rather than a half-built platform.
  static Platform* const platform = []() noexcept {
    auto* launcher = new win32::Win32ProcessLauncher();
    // On Windows the network tools run for real, through the same interpreter as the shell.
    auto* runner = new InterpreterCommandRunner(*launcher);
    return new Platform{*launcher,
                        *runner,
                        *runner,
                        *new win32::Win32Sockets(),
                        *new win32::Win32RouteTable(),
                        *new win32::Win32Paths(),
                        *new win32::Win32FileSystem(),
                        *new win32::Win32IpcTransport(),
                        *new win32::Win32ServiceHost(),
                        *new win32::Win32ServiceManager(),
                        *new win32::Win32ServiceInstaller(),
                        *new win32::Win32NetworkAdapters(),
                        *new win32::Win32WintunLoader(),
                        *new win32::WinInetSystemProxy(),
                        *new win32::Win32LoopbackConnector(),
                        *new win32::SchannelChannels(),
                        *new win32::Win32ProcessLiveness(),
                        *new ProcessTableInstances(*new win32::Win32ProcessTable())};
  }();
  return *platform;
}

}  // namespace corvane::platform
