// CorvaneTunnel --install and --uninstall: what the service manager's answers become for the
// person at the command prompt.
#include "corvane/service/service_installation.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::service {
namespace {

using platform::InstallResult;
using Outcome = InstallResult::Outcome;

class ScriptedInstaller final : public platform::ServiceInstaller {
 public:
  explicit ScriptedInstaller(InstallResult answer) : answer_(std::move(answer)) {}
  InstallResult Install(const platform::ServiceDefinition& definition) override {
    installed = definition;
    return answer_;
  }
  InstallResult Uninstall(const std::string& name) override {
    uninstalled = name;
    return answer_;
  }
  std::optional<platform::ServiceDefinition> installed;
  std::optional<std::string> uninstalled;

 private:
  InstallResult answer_;
};

InstallResult Answer(Outcome outcome, std::uint32_t error = 0, std::string step = {},
                     std::string path = {}) {
  return InstallResult{outcome, error, std::move(step), std::move(path)};
}

constexpr char kImage[] = "C:\\Program Files\\Corvane\\CorvaneTunnel.exe";

TEST(ServiceInstallationTest, InstallRegistersTheRunningProgramUnderTheServicesName) {
  ScriptedInstaller installer(Answer(Outcome::kDone));
  const InstallationReport report = InstallTunnelService(installer, kImage);
  EXPECT_EQ(report.exit_code, 0);
  ASSERT_TRUE(installer.installed);
  EXPECT_EQ(installer.installed->name, "CorvaneTunnel");
  EXPECT_EQ(installer.installed->image_path, kImage);
  EXPECT_FALSE(installer.installed->description.empty());
  EXPECT_EQ(report.message.rfind("CorvaneTunnel is installed (", 0), 0u) << report.message;
}

TEST(ServiceInstallationTest, EveryRefusalAndFailureExitsWithOneAndSaysWhy) {
  const struct {
    InstallResult answer;
    bool install;
    const char* message;
  } cases[] = {
      {Answer(Outcome::kAlreadyInstalled), true,
       "CorvaneTunnel is already installed; run --uninstall first to replace it.\n"},
      {Answer(Outcome::kUnsafeFolder, 0, "", "C:\\Users\\Public\\Corvane"), true,
       "Refusing to install CorvaneTunnel: ordinary users can change C:\\Users\\Public\\Corvane, "
       "so anyone could run a program of their own as the system account through the service. "
       "Install Corvane into a folder only administrators can change, such as Program Files.\n"},
      {Answer(Outcome::kFailed, 5, "OpenSCManagerW"), true,
       "Could not install CorvaneTunnel: OpenSCManagerW failed with system error 5.\nRun it from "
       "an elevated command prompt (as an administrator).\n"},
      {Answer(Outcome::kFailed, 2, "GetNamedSecurityInfoW", "C:\\x"), true,
       "Could not install CorvaneTunnel: GetNamedSecurityInfoW failed with system error 2 for "
       "C:\\x.\n"},
      {Answer(Outcome::kUnsupported), true,
       "There is no service manager on this system; run CorvaneTunnel --console instead.\n"},
      {Answer(Outcome::kNotInstalled), false, "CorvaneTunnel is not installed.\n"},
      {Answer(Outcome::kFailed, 1072, "DeleteService"), false,
       "Could not remove CorvaneTunnel: DeleteService failed with system error 1072.\n"},
      {Answer(Outcome::kUnsupported), false,
       "There is no service manager on this system; run CorvaneTunnel --console instead.\n"},
  };
  for (const auto& c : cases) {
    ScriptedInstaller installer(c.answer);
    const InstallationReport report =
        c.install ? InstallTunnelService(installer, kImage) : UninstallTunnelService(installer);
    EXPECT_EQ(report.exit_code, 1) << c.message;
    EXPECT_EQ(report.message, c.message);
  }
}

TEST(ServiceInstallationTest,
     UninstallNamesTheServiceAndAProgramThatCannotFindItselfInstallsNothing) {
  ScriptedInstaller removed(Answer(Outcome::kDone));
  const InstallationReport report = UninstallTunnelService(removed);
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_EQ(report.message, "CorvaneTunnel is removed.\n");
  EXPECT_EQ(removed.uninstalled, "CorvaneTunnel");

  ScriptedInstaller untouched(Answer(Outcome::kDone));
  EXPECT_EQ(InstallTunnelService(untouched, "").exit_code, 1);
  EXPECT_FALSE(untouched.installed);
}

}  // namespace
}  // namespace corvane::service
