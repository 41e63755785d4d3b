#include "default_sessions.h"

#include <filesystem>

#include "corvane/engine/tun/vpn_service.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/engine/wintun_holder.h"
#include "corvane/platform/platform.h"

namespace corvane {

// The proxy-mode session is not available in this build yet.
std::unique_ptr<ProxySession> MakeDefaultProxySession() { return nullptr; }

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
      [] {
        std::error_code error;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
        return error ? std::string() : Utf8FromPath(folder);
      },
  };
  return std::make_unique<tun::VpnService>(std::move(dependencies));
}

}  // namespace corvane
