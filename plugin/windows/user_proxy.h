#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "corvane/engine/restore_journal.h"
#include "corvane/platform/system_proxy.h"

namespace corvane::plugin {

// The proxy setting of the user the plugin runs as, pointed at the local SOCKS port of a
// proxy-mode session that runs elsewhere: a session inside the tunnel service sets the setting
// of the service's own account, which the user's browser never reads. It uses the same options
// as the session itself, and it takes back only what it set: never a setting it did not make,
// and not one that the user or another program has changed since (where the setting can be read
// back). Taking it back puts back the setting the user had before (automatic detection, a
// configuration script, a proxy of their own), read before the first change.
//
// Any thread may call; the calls take effect one at a time.
class UserProxySetting {
 public:
  // With a journal, the undo of each setting made is recorded before it is made, and the journal
  // closed once the setting is cleared or forgotten.
  explicit UserProxySetting(platform::SystemProxy& system_proxy, RestoreJournal* journal = nullptr);
  // Clears what this object still holds.
  ~UserProxySetting();
  UserProxySetting(const UserProxySetting&) = delete;
  UserProxySetting& operator=(const UserProxySetting&) = delete;

  // Points the setting at localhost:port with the local bypass list. The port already applied
  // is not applied again, so a status poll may call this each time it sees the port; a changed
  // port replaces the previous one. False for port 0 or when the system refused the options,
  // and what was applied before stays remembered.
  bool Apply(std::uint16_t port);

  // Puts back the user's setting from before if this object set the setting and it still points
  // at that port; a setting changed since is forgotten and left alone. False only when the system
  // refused to clear: the setting is then still remembered, so a later call tries again.
  bool Clear();

  // The port this object has applied and not yet cleared or forgotten; 0 when none.
  std::uint16_t AppliedPort() const;

 private:
  platform::SystemProxy& system_proxy_;
  RestoreJournal* const journal_;
  mutable std::mutex mutex_;  // held across each change, so changes never interleave
  std::uint16_t applied_port_ = 0;
  std::optional<platform::ProxySetting> previous_;  // to put back; none for a direct connection
};

// The user's setting as the plugin's connections through the tunnel service hold it: one for the
// process, on the system's proxy setting and the process's journal, never destroyed (the plugin
// clears it when it goes).
UserProxySetting& ProcessUserProxy();

}  // namespace corvane::plugin
