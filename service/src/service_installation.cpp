#include "corvane/service/service_installation.h"

#include "corvane/service/tunnel_service_host.h"

namespace corvane::service {
namespace {

using Outcome = platform::InstallResult::Outcome;

constexpr std::uint32_t kAccessDenied = 5;

std::string Failure(const char* action, const platform::InstallResult& result) {
  std::string text = std::string("Could not ") + action + " " + kServiceName + ": " + result.step +
                     " failed with system error " + std::to_string(result.system_error);
  if (!result.path.empty()) text += " for " + result.path;
  text += ".\n";
  if (result.system_error == kAccessDenied)
    text += "Run it from an elevated command prompt (as an administrator).\n";
  return text;
}

InstallationReport Report(int exit_code, std::string message) {
  return InstallationReport{exit_code, std::move(message)};
}

const std::string kNoServiceManager =
    std::string("There is no service manager on this system; run ") + kServiceName +
    " --console instead.\n";

}  // namespace

platform::ServiceDefinition TunnelServiceDefinition(const std::string& image_path) {
  return platform::ServiceDefinition{
      kServiceName,
      "Corvane Tunnel",
      "Carries Corvane's VPN connections for every user of this computer: sets up the tunnel "
      "adapter, routes and DNS servers, and undoes them on disconnect.",
      image_path,
  };
}

InstallationReport InstallTunnelService(platform::ServiceInstaller& installer,
                                        const std::string& image_path) {
  if (image_path.empty())
    return Report(1, std::string("Could not install ") + kServiceName +
                         ": the program cannot tell where it is.\n");
  const platform::InstallResult result = installer.Install(TunnelServiceDefinition(image_path));
  switch (result.outcome) {
    case Outcome::kDone:
      return Report(0, std::string(kServiceName) + " is installed (" + image_path +
                           "): started on demand, runs as the system account, restarted after "
                           "a crash.\n");
    case Outcome::kAlreadyInstalled:
      return Report(1, std::string(kServiceName) +
                           " is already installed; run --uninstall first to replace it.\n");
    case Outcome::kUnsafeFolder:
      return Report(1, std::string("Refusing to install ") + kServiceName +
                           ": ordinary users can change " + result.path +
                           ", so anyone could run a program of their own as the system account "
                           "through the service. Install Corvane into a folder only "
                           "administrators can change, such as Program Files.\n");
    case Outcome::kUnsupported:
      return Report(1, kNoServiceManager);
    case Outcome::kNotInstalled:
    case Outcome::kFailed:
      break;
  }
  return Report(1, Failure("install", result));
}

InstallationReport UninstallTunnelService(platform::ServiceInstaller& installer) {
  const platform::InstallResult result = installer.Uninstall(kServiceName);
  switch (result.outcome) {
    case Outcome::kDone:
      return Report(0, std::string(kServiceName) + " is removed.\n");
    case Outcome::kNotInstalled:
      return Report(1, std::string(kServiceName) + " is not installed.\n");
    case Outcome::kUnsupported:
      return Report(1, kNoServiceManager);
    case Outcome::kAlreadyInstalled:
    case Outcome::kUnsafeFolder:
    case Outcome::kFailed:
      break;
  }
  return Report(1, Failure("remove", result));
}

}  // namespace corvane::service
