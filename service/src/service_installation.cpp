/*
 * Describes the tunnel service for installation and turns install and uninstall results into an
 * exit code and a message. The exit code is 0 only when the installer reports the work done.
 * TunnelServiceLayout lists the paths whose write access matters: the program's folder, the
 * program, and the xray folder with its three files. TunnelServiceDefinition hands that list to
 * the installer, and ServiceLayoutRefusal judges the same list again when the service starts,
 * returning an empty string when the layout is sound. Failure builds the text for outcomes that
 * have no message of their own.
 */
#include "corvane/service/service_installation.h"

#include "corvane/service/tunnel_service_host.h"

namespace corvane::service {
namespace {

using Outcome = platform::InstallResult::Outcome;

constexpr std::uint32_t kAccessDenied = 5;

// The path is added only when the result names one. The advice to use an elevated prompt is added
// only when the system error equals kAccessDenied.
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

std::vector<std::string> TunnelServiceLayout(const std::string& image_path) {
  // The last separator, of either kind, splits folder from file, and the same character is reused
  // for the built paths. For example, "C:\App\svc.exe" gives "C:\App", the program, "C:\App\xray",
  // and then xray.exe, tun2socks.exe and wintun.dll inside that folder.
  const std::size_t separator_at = image_path.find_last_of("\\/");
  // A bare file name has no folder, so the path itself is the only entry.
  if (separator_at == std::string::npos) return {image_path};
  const std::string folder = image_path.substr(0, separator_at);
  const std::string separator(1, image_path[separator_at]);
  const std::string xray = folder + separator + "xray";
  return {folder,
          image_path,
          xray,
          xray + separator + "xray.exe",
          xray + separator + "tun2socks.exe",
          xray + separator + "wintun.dll"};
}

platform::ServiceDefinition TunnelServiceDefinition(const std::string& image_path) {
  std::vector<std::string> layout = TunnelServiceLayout(image_path);
  // The installer judges the program's folder and the program itself first.
  std::vector<std::string> rest;
  // The first two entries, the folder and the program, are left out of the list. When the layout
  // has only one entry, the list is empty.
  if (layout.size() > 2) rest.assign(layout.begin() + 2, layout.end());
  return platform::ServiceDefinition{
      kServiceName,
      "Corvane Tunnel",
      "Carries Corvane's VPN connections for every user of this computer: sets up the tunnel "
      "adapter, routes and DNS servers, and undoes them on disconnect.",
      image_path,
      std::move(rest),
  };
}

std::string ServiceLayoutRefusal(platform::ServiceInstaller& installer,
                                 const std::string& image_path) {
  using Status = platform::SecurityReading::Status;
  using Verdict = platform::LayoutVerdict::Outcome;
  const auto read = [&installer](const std::string& path) { return installer.ReadSecurity(path); };
  const platform::SecurityReading program = read(image_path);
  // The program's owner is the reference that JudgeLayout gets. An unreadable program passes an
  // empty owner.
  const std::string owner = program.status == Status::kRead ? program.security.owner : "";
  const platform::LayoutVerdict verdict =
      platform::JudgeLayout(TunnelServiceLayout(image_path), read, owner);
  switch (verdict.outcome) {
    case Verdict::kSafe:
      // The empty string is how callers tell that nothing is refused.
      return {};
    case Verdict::kUnsafe:
      return "Corvane tunnel service refuses to connect: ordinary users can change " +
             verdict.path +
             ", so anyone could run a program of their own as the system account through the "
             "service. Reinstall Corvane into a folder only administrators can change, such as "
             "Program Files.";
    case Verdict::kUnreadable:
      // An unreadable verdict falls through to the message that names the path and system error
      // the judge could not read.
      break;
  }
  return "Corvane tunnel service refuses to connect: it cannot check who may change " +
         verdict.path + " (system error " + std::to_string(verdict.system_error) + ").";
}

InstallationReport InstallTunnelService(platform::ServiceInstaller& installer,
                                        const std::string& image_path) {
  // The installer is not called at all when the program's own path is unknown.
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
    // These outcomes, and any not handled above, end in Failure's generic text carrying the
    // installer's step and system error.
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
    // An uninstall has no message of its own for these outcomes, so they are reported like any
    // other failure.
    case Outcome::kFailed:
      break;
  }
  return Report(1, Failure("remove", result));
}

}  // namespace corvane::service
