#include "default_sessions.h"

#include <filesystem>

#include "corvane/engine/tun/vpn_service.h"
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
        const std::u8string folder = std::filesystem::temp_directory_path(error).u8string();
        return error ? std::string() : std::string(folder.begin(), folder.end());
      },
  };
  return std::make_unique<tun::VpnService>(std::move(dependencies));
}

}  // namespace corvane
