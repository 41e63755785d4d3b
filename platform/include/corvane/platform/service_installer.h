#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// Who may do what to a file or folder, as its security descriptor says. Trustees are string SIDs
// ("S-1-5-18"); rights are the system's access-mask bits.
struct AccessEntry {
  std::string trustee;
  bool allows = true;  // false for an entry that denies
  std::uint32_t rights = 0;
  // Applies only to what is created inside the folder later, not to the folder itself.
  bool inherit_only = false;
};

struct ObjectSecurity {
  std::string owner;
  // No access list at all grants everyone every right.
  bool has_access_list = true;
  std::vector<AccessEntry> entries;
};

// Whether an account other than the system, the administrators group, the installer service or
// the administrator doing the installation (`installing_administrator`, a string SID; empty when
// the installing account is no administrator) may change the object, or the object's owner is such
// an account (an owner may rewrite the access list). A service that runs as the system account
// from a folder like this is anyone's: they replace its program, or place a library it loads.
bool OrdinaryUsersMayChange(const ObjectSecurity& security,
                            std::string_view installing_administrator = {});

// What reading a file's or folder's owner and access list found.
struct SecurityReading {
  enum class Status {
    kRead,
    kAbsent,  // nothing by that name
    kFailed,  // `system_error` says why
  };
  Status status = Status::kFailed;
  ObjectSecurity security;  // with kRead
  std::uint32_t system_error = 0;
};

struct LayoutVerdict {
  enum class Outcome {
    kSafe,
    kUnsafe,      // ordinary users may change `path`
    kUnreadable,  // `path` could not be judged: `system_error`
  };
  Outcome outcome = Outcome::kSafe;
  std::string path;
  std::uint32_t system_error = 0;
};

// Judges each path in turn (each folder before what it holds) as OrdinaryUsersMayChange does,
// and stops at the first that fails. A path that is not there is passed over: making it needs a
// change to the folder above, which was judged before it.
LayoutVerdict JudgeLayout(const std::vector<std::string>& paths,
                          const std::function<SecurityReading(const std::string&)>& read,
                          std::string_view trusted_account = {});

// How the service is registered: an own-process service of the system account, started on
// demand, restarted by the service manager after a crash.
struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::string image_path;  // UTF-8; registered quoted, so a path with spaces names only itself
  // What else the service runs or loads with the system's rights, each folder before what it
  // holds. Judged as JudgeLayout does, after the program's folder and the program itself.
  std::vector<std::string> also_judged{};
};

struct InstallResult {
  enum class Outcome {
    kDone,
    kAlreadyInstalled,  // Install: a service of that name exists
    kNotInstalled,      // Uninstall: no service of that name
    kUnsafeFolder,      // Install: `path` may be changed by ordinary users
    kFailed,            // `step` names the call that failed, with `system_error`
    kUnsupported,       // no service manager on this system
  };
  Outcome outcome = Outcome::kFailed;
  std::uint32_t system_error = 0;
  std::string step;
  std::string path;
};

// Registers and removes the service with the system's service manager.
class ServiceInstaller {
 public:
  virtual ~ServiceInstaller() = default;
  // Nothing is registered when ordinary users may change the program's folder, the program or
  // anything in `also_judged` (kUnsafeFolder), and nothing is left half registered: a failure
  // after the service was created removes it again. Signed-in users may start, stop and query
  // the registered service; everything else stays with the system and the administrators.
  virtual InstallResult Install(const ServiceDefinition& definition) = 0;
  // A running service is stopped first (within a bound) and then removed.
  virtual InstallResult Uninstall(const std::string& name) = 0;
  // The owner and access list of a file or folder, as the installation judges them.
  virtual SecurityReading ReadSecurity(const std::string& path) = 0;
};

}  // namespace corvane::platform
