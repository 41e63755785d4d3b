#include <array>
#include <string_view>

#include "corvane/platform/service_installer.h"

namespace corvane::platform {
namespace {

// The accounts that may change what a system service runs: the system itself, the
// administrators and the installer service that owns Windows' own files.
constexpr std::array<std::string_view, 3> kTrustedAccounts = {
    "S-1-5-18",
    "S-1-5-32-544",
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

// Rights that let a holder replace, add, remove or re-permission files: writing data or adding
// files and folders, appending or adding folders, deleting the object or a child, rewriting the
// access list or the owner, and the generic forms that include them.
constexpr std::uint32_t kChangingRights = 0x00000002 |  // write data / add file
                                          0x00000004 |  // append data / add subfolder
                                          0x00000040 |  // delete child
                                          0x00010000 |  // delete
                                          0x00040000 |  // write access list
                                          0x00080000 |  // write owner
                                          0x10000000 |  // generic all
                                          0x40000000;   // generic write

bool Trusted(std::string_view account, std::string_view installing_administrator) {
  if (!installing_administrator.empty() && account == installing_administrator) return true;
  for (const std::string_view trusted : kTrustedAccounts) {
    if (account == trusted) return true;
  }
  return false;
}

}  // namespace

bool OrdinaryUsersMayChange(const ObjectSecurity& security,
                            std::string_view installing_administrator) {
  if (!security.has_access_list) return true;
  if (!Trusted(security.owner, installing_administrator)) return true;
  for (const AccessEntry& entry : security.entries) {
    // A denial for one account keeps every other one as it was, so only grants matter here.
    if (!entry.allows || entry.inherit_only) continue;
    if ((entry.rights & kChangingRights) != 0 && !Trusted(entry.trustee, installing_administrator))
      return true;
  }
  return false;
}

LayoutVerdict JudgeLayout(const std::vector<std::string>& paths,
                          const std::function<SecurityReading(const std::string&)>& read,
                          std::string_view trusted_account) {
  for (const std::string& path : paths) {
    const SecurityReading reading = read(path);
    switch (reading.status) {
      case SecurityReading::Status::kAbsent:
        continue;
      case SecurityReading::Status::kFailed:
        return LayoutVerdict{LayoutVerdict::Outcome::kUnreadable, path, reading.system_error};
      case SecurityReading::Status::kRead:
        if (OrdinaryUsersMayChange(reading.security, trusted_account))
          return LayoutVerdict{LayoutVerdict::Outcome::kUnsafe, path, 0};
        continue;
    }
  }
  return LayoutVerdict{};
}

}  // namespace corvane::platform
