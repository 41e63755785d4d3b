// CorvaneTunnel --install and --uninstall: what the service manager's answers become for the
// person at the command prompt.
#include "corvane/service/service_installation.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::service {
namespace {

using platform::InstallResult;
using Outcome = InstallResult::Outcome;

// Answers every Install and Uninstall with the one result given at construction and keeps what it
// was handed. A test can then check both the request the code made and the wording it gives each
// outcome. ReadSecurity answers from readings and logs each path it is asked about.
class ScriptedInstaller final : public platform::ServiceInstaller {
 public:
  explicit ScriptedInstaller(InstallResult answer) : answer_(std::move(answer)) {}
  // Keeps the definition so tests can check the service name, image path and judged paths; the
  // definition has no effect on the answer returned.
  InstallResult Install(const platform::ServiceDefinition& definition) override {
    installed = definition;
    return answer_;
  }
  // Keeps the name asked for, so the uninstall test can see which service was named.
  InstallResult Uninstall(const std::string& name) override {
    uninstalled = name;
    return answer_;
  }
  // Paths with no scripted reading are absent.
  platform::SecurityReading ReadSecurity(const std::string& path) override {
    // Logs every query, repeats included, before looking it up.
    read.push_back(path);
    const auto found = readings.find(path);
    if (found != readings.end()) return found->second;
    platform::SecurityReading absent;
    absent.status = platform::SecurityReading::Status::kAbsent;
    return absent;
  }
  // Stays empty until Install is called, which is how the empty-image case shows nothing was
  // installed.
  std::optional<platform::ServiceDefinition> installed;
  std::optional<std::string> uninstalled;
  // Keyed by exact path string, so a reading matches only the spelling the code under test asks
  // for.
  std::map<std::string, platform::SecurityReading> readings;
  std::vector<std::string> read;

 private:
  InstallResult answer_;
};

// Builds an InstallResult from an outcome, a system error number, the name of the step that failed
// and the path involved. The defaults of zero and empty strings suit outcomes that carry no
// detail, such as kDone.
InstallResult Answer(Outcome outcome, std::uint32_t error = 0, std::string step = {},
                     std::string path = {}) {
  return InstallResult{outcome, error, std::move(step), std::move(path)};
}

// Image path of the running program; the expected layout paths below are its folder plus fixed
// names.
constexpr char kImage[] = "C:\\Program Files\\Corvane\\CorvaneTunnel.exe";

TEST(ServiceInstallationTest, InstallRegistersTheRunningProgramUnderTheServicesName) {
  ScriptedInstaller installer(Answer(Outcome::kDone));
  const InstallationReport report = InstallTunnelService(installer, kImage);
  EXPECT_EQ(report.exit_code, 0);
  ASSERT_TRUE(installer.installed);
  EXPECT_EQ(installer.installed->name, "CorvaneTunnel");
  EXPECT_EQ(installer.installed->image_path, kImage);
  // The installer judges the program's folder and the program itself; the rest is named.
  EXPECT_EQ(installer.installed->also_judged,
            (std::vector<std::string>{"C:\\Program Files\\Corvane\\xray",
                                      "C:\\Program Files\\Corvane\\xray\\xray.exe",
                                      "C:\\Program Files\\Corvane\\xray\\tun2socks.exe",
                                      "C:\\Program Files\\Corvane\\xray\\wintun.dll"}));
  EXPECT_FALSE(installer.installed->description.empty());
  // rfind with position 0 matches only at the start, so this checks the message's opening and
  // leaves the text after the parenthesis unchecked.
  EXPECT_EQ(report.message.rfind("CorvaneTunnel is installed (", 0), 0u) << report.message;
}

// Each case pairs a scripted answer with whether --install or --uninstall runs and the exact text
// expected, and all must exit with 1. For example, kFailed with error 5 from OpenSCManagerW adds
// the elevated prompt advice. kFailed with a path, as GetNamedSecurityInfoW for C:\x, appends "for
// C:\x" and gives no advice. kUnsupported gives the same text both ways.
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
    // A fresh installer per case, so nothing recorded by one case leaks into the next.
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
  // An empty image path is a program that could not find its own location. Exit code 1 is
  // expected, and Install is never reached even though the scripted answer would have been kDone.
  EXPECT_EQ(InstallTunnelService(untouched, "").exit_code, 1);
  EXPECT_FALSE(untouched.installed);
}

TEST(ServiceInstallationTest, TheLayoutIsWhatTheServiceRunsOrLoadsWithTheSystemsRights) {
  // Expected order is the program's folder, the program, the xray folder, then its three files;
  // entries two to five are exactly the also_judged list the install test expects. The second call
  // shows the folder is cut at the last separator and the names joined with that same separator, a
  // forward slash here.
  EXPECT_EQ(TunnelServiceLayout(kImage),
            (std::vector<std::string>{"C:\\Program Files\\Corvane", kImage,
                                      "C:\\Program Files\\Corvane\\xray",
                                      "C:\\Program Files\\Corvane\\xray\\xray.exe",
                                      "C:\\Program Files\\Corvane\\xray\\tun2socks.exe",
                                      "C:\\Program Files\\Corvane\\xray\\wintun.dll"}));
  EXPECT_EQ(
      TunnelServiceLayout("/opt/corvane/CorvaneTunnel"),
      (std::vector<std::string>{"/opt/corvane", "/opt/corvane/CorvaneTunnel", "/opt/corvane/xray",
                                "/opt/corvane/xray/xray.exe", "/opt/corvane/xray/tun2socks.exe",
                                "/opt/corvane/xray/wintun.dll"}));
}

// Owners and entries below are security identifiers: the system account, the administrators group
// and the ordinary users group.
constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kUsers[] = "S-1-5-32-545";
constexpr char kInstaller[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Builds a successful reading owned by owner, with entries for system, administrators and users
// using fixed masks. Extra entries go after these three, so a case can add write access for users,
// as the xray case does with mask 0x2.
platform::SecurityReading Secured(const std::string& owner,
                                  std::vector<platform::AccessEntry> extra = {}) {
  platform::ObjectSecurity security{owner,
                                    true,
                                    {{kSystem, true, 0x001F01FF, false},
                                     {kAdministrators, true, 0x001F01FF, false},
                                     {kUsers, true, 0x001200A9, false}}};
  for (auto& entry : extra) security.entries.push_back(std::move(entry));
  return platform::SecurityReading{platform::SecurityReading::Status::kRead, security, 0};
}

// ServiceLayoutRefusal returns an empty string to accept and the refusal text otherwise. Paths
// missing from a case's readings read as absent, which the "no xray folder yet" case shows is
// accepted. A users entry on the xray folder, a wintun.dll owned by an account that does not own
// the program, and a reading that failed with error 5 each give a refusal naming that path. An
// owner shared by the program and the xray files is accepted.
TEST(ServiceInstallationTest, AtServiceStartALayoutUsersCanChangeRefusesEverySession) {
  const std::vector<std::string> layout = TunnelServiceLayout(kImage);
  // Index 2 of the layout is the xray folder, the path named in the write-access refusal.
  const std::string xray = layout[2];
  const struct {
    const char* name;
    std::map<std::string, platform::SecurityReading> readings;
    std::string refusal;
  } cases[] = {
      {"a safe layout",
       {{layout[0], Secured(kAdministrators)},
        {layout[1], Secured(kAdministrators)},
        {layout[2], Secured(kAdministrators)},
        {layout[3], Secured(kAdministrators)},
        {layout[4], Secured(kAdministrators)},
        {layout[5], Secured(kAdministrators)}},
       ""},
      {"no xray folder yet",
       {{layout[0], Secured(kAdministrators)}, {layout[1], Secured(kAdministrators)}},
       ""},
      {"users may write to the xray folder",
       {{layout[0], Secured(kAdministrators)},
        {layout[1], Secured(kAdministrators)},
        {layout[2], Secured(kAdministrators, {{kUsers, true, 0x2, false}})},
        {layout[4], Secured(kAdministrators)}},
       "Corvane tunnel service refuses to connect: ordinary users can change " + xray +
           ", so anyone could run a program of their own as the system account through the "
           "service. Reinstall Corvane into a folder only administrators can change, such as "
           "Program Files."},
      {"the administrator who owns the program also owns the xray folder",
       {{layout[0], Secured(kInstaller)},
        {layout[1], Secured(kInstaller)},
        {layout[2], Secured(kInstaller)},
        {layout[5], Secured(kInstaller)}},
       ""},
      {"a user who does not own the program owns wintun.dll",
       {{layout[0], Secured(kAdministrators)},
        {layout[1], Secured(kAdministrators)},
        {layout[5], Secured(kInstaller)}},
       "Corvane tunnel service refuses to connect: ordinary users can change " + layout[5] +
           ", so anyone could run a program of their own as the system account through the "
           "service. Reinstall Corvane into a folder only administrators can change, such as "
           "Program Files."},
      {"tun2socks cannot be judged",
       {{layout[0], Secured(kAdministrators)},
        {layout[1], Secured(kAdministrators)},
        {layout[4], platform::SecurityReading{platform::SecurityReading::Status::kFailed, {}, 5}}},
       "Corvane tunnel service refuses to connect: it cannot check who may change " + layout[4] +
           " (system error 5)."},
  };
  for (const auto& c : cases) {
    ScriptedInstaller installer(Answer(Outcome::kDone));
    // Readings are copied into a fresh installer per case so each judgment sees only its own
    // table.
    installer.readings = c.readings;
    EXPECT_EQ(ServiceLayoutRefusal(installer, kImage), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace corvane::service
