#pragma once

#include <functional>

#include "corvane/engine/restore_journal.h"
#include "corvane/engine/restore_undo.h"

namespace corvane {

// Whose data folder holds this process's journals: the tunnel service's, under the machine's
// program data, or the user's local application data (the plugin, the support tool).
enum class JournalOwner { kUser, kService };

// The tunnel service calls this before anything uses the journals; the user's folder otherwise.
void SetProcessJournalOwner(JournalOwner owner);
JournalOwner ProcessJournalOwner();

// One journal per kind of change, each closed by its own orderly undo.
struct ProcessJournals {
  RestoreJournal tun;         // a TUN session's routes and DNS servers
  RestoreJournal proxy;       // a proxy session's setting of the process's own account
  RestoreJournal user_proxy;  // the plugin's setting of the user's account
};

// Built on first use, on the default platform, and never destroyed.
ProcessJournals& ProcessRestoreJournals();

// Whether this process may change routes and DNS servers now (a user's process needs to be
// elevated): without, a TUN session's journal is left for a later replay rather than replayed
// with commands that would fail unseen. Always, unless the process says otherwise.
void SetNetworkChangesAllowed(std::function<bool()> allowed);

// Replays each of the journals that a process which has ended left behind; the TUN session's
// only when `network_changes_allowed`.
void ReplayLeftoverJournals(ProcessJournals& journals, UndoTargets targets,
                            bool network_changes_allowed = true);
// The process's journals on the default platform's tools and proxy setting.
void ReplayLeftoverJournals();

}  // namespace corvane
