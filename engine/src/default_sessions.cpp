/*
 * Builds the default proxy and TUN sessions on the process-wide platform. Each session reads the
 * session temporary directory through a lambda, which evaluates it on every call. Each session is
 * also given its own restore journal from ProcessRestoreJournals.
 */
#include "default_sessions.h"

#include "corvane/engine/process_journals.h"
#include "corvane/engine/proxy/proxy_service.h"
#include "corvane/engine/temporary_directory.h"
#include "corvane/engine/tun/vpn_service.h"
#include "corvane/engine/wintun_holder.h"
#include "corvane/platform/platform.h"

namespace corvane {

std::unique_ptr<ProxySession> MakeDefaultProxySession(bool restricted_core) {
  proxy::ProxyServiceDependencies dependencies = proxy::DefaultProxyServiceDependencies();
  dependencies.restricted_core = restricted_core;
  dependencies.temp_directory = [] { return SessionTemporaryDirectory(); };
  auto session = std::make_unique<proxy::ProxyService>(std::move(dependencies));
  // The proxy session records into the proxy journal, which ReplayLeftoverJournals replays on
  // every run.
  session->SetRestoreJournal(&ProcessRestoreJournals().proxy);
  return session;
}

std::unique_ptr<TunSession> MakeDefaultTunSession(bool restricted_core) {
  platform::Platform& system = platform::DefaultPlatform();
  // Aggregate initialization is positional, so this order must follow the declared member order of
  // the dependencies type.
  tun::VpnServiceDependencies dependencies{
      system.processes,
      system.system_tools,
      system.program_instances,
      system.sockets,
      system.connections,
      system.routes,
      WintunHolder::Instance(),
      [] { return IsWintunAdapterPresent(); },
      [] { return tun::ProcessSearchRoots(); },
      [] { return SessionTemporaryDirectory(); },
      restricted_core,
  };
  auto session = std::make_unique<tun::VpnService>(std::move(dependencies));
  // The TUN journal is replayed only when network changes are allowed.
  session->SetRestoreJournal(&ProcessRestoreJournals().tun);
  return session;
}

}  // namespace corvane
