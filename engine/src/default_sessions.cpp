#include "default_sessions.h"

#include "corvane/engine/process_journals.h"
#include "corvane/engine/proxy/proxy_service.h"
#include "corvane/engine/temporary_directory.h"
#include "corvane/engine/tun/vpn_service.h"
#include "corvane/engine/wintun_holder.h"
#include "corvane/platform/platform.h"

namespace corvane {

std::unique_ptr<ProxySession> MakeDefaultProxySession() {
  auto session = std::make_unique<proxy::ProxyService>(proxy::DefaultProxyServiceDependencies());
  session->SetRestoreJournal(&ProcessRestoreJournals().proxy);
  return session;
}

std::unique_ptr<TunSession> MakeDefaultTunSession() {
  platform::Platform& system = platform::DefaultPlatform();
  tun::VpnServiceDependencies dependencies{
      system.processes,
      system.system_tools,
      system.sockets,
      system.routes,
      WintunHolder::Instance(),
      [] { return IsWintunAdapterPresent(); },
      [] { return tun::ProcessSearchRoots(); },
      [] { return TemporaryDirectory(); },
  };
  auto session = std::make_unique<tun::VpnService>(std::move(dependencies));
  session->SetRestoreJournal(&ProcessRestoreJournals().tun);
  return session;
}

}  // namespace corvane
