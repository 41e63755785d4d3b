#pragma once

#include "corvane/platform/adapters.h"
#include "corvane/platform/command_runner.h"
#include "corvane/platform/files.h"
#include "corvane/platform/ipc_transport.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/platform/processes.h"
#include "corvane/platform/program_instances.h"
#include "corvane/platform/routes.h"
#include "corvane/platform/secure_channel.h"
#include "corvane/platform/service_host.h"
#include "corvane/platform/service_installer.h"
#include "corvane/platform/service_manager.h"
#include "corvane/platform/sockets.h"
#include "corvane/platform/system_proxy.h"
#include "corvane/platform/wintun.h"

namespace corvane::platform {

// The backends the product runs on. Every engine class can instead be given its own ports,
// which is how the tests drive it.
struct Platform {
  ProcessLauncher& processes;
  // Runs command lines through the system's interpreter, for real.
  CommandRunner& shell;
  // Runs the Windows network tools (route, netsh, ipconfig): the real interpreter on Windows; a
  // recording runner elsewhere, so a Linux build never changes the host's network.
  CommandRunner& system_tools;
  Sockets& sockets;
  RouteTable& routes;
  Paths& paths;
  FileSystem& files;
  IpcTransport& ipc;
  ServiceHost& service_host;
  // The client side of the service manager (installed? running? start, stop).
  ServiceManager& services;
  // Registers the tunnel service with the system (Windows); unsupported elsewhere.
  ServiceInstaller& service_installer;
  NetworkAdapters& adapters;
  // Loads wintun.dll on Windows; fails every load elsewhere.
  WintunLoader& wintun;
  // The per-user Internet proxy setting: WinINet on Windows; elsewhere the option lists are
  // recorded next to the recorded network commands, so a Linux build never changes the host.
  SystemProxy& system_proxy;
  // Outgoing connections to local ports, and TLS over any byte stream.
  LoopbackConnector& connections;
  SecureChannels& secure_channels;
  // Whether a process that recorded itself earlier still runs.
  ProcessLiveness& liveness;
  // Ends the processes this account runs from a given program file: for real on Windows;
  // recorded elsewhere, next to the recorded network commands.
  ProgramInstances& program_instances;
};

// Built on first use and never destroyed, so it stays usable from other static destructors.
Platform& DefaultPlatform();

}  // namespace corvane::platform
