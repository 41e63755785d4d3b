/*
 * Holds the process-wide restore journals, their owner and an optional check on whether network
 * changes are allowed. The owner must be set before the first call to ProcessRestoreJournals,
 * because the journal folder is chosen once then. ReplayLeftoverJournals undoes entries that
 * earlier runs left behind, skipping the TUN journal when network changes are not allowed.
 */
#include "corvane/engine/process_journals.h"

#include <atomic>
#include <mutex>

#include "corvane/engine/temporary_directory.h"
#include "corvane/platform/platform.h"

namespace corvane {
namespace {

// Until set, journals live in the user data directory.
std::atomic<JournalOwner> g_owner{JournalOwner::kUser};

std::mutex g_allowed_mutex;
std::function<bool()> g_network_changes_allowed;

// The check is copied under the lock and called outside it, so the callback can itself call
// SetNetworkChangesAllowed without deadlock. With no check set, changes are allowed.
bool NetworkChangesAllowed() {
  std::function<bool()> allowed;
  {
    std::lock_guard lock(g_allowed_mutex);
    allowed = g_network_changes_allowed;
  }
  return !allowed || allowed();
}

}  // namespace

void SetProcessJournalOwner(JournalOwner owner) { g_owner.store(owner); }

JournalOwner ProcessJournalOwner() { return g_owner.load(); }

ProcessJournals& ProcessRestoreJournals() {
  // Built once on first use and never destroyed, so later owner changes do not move the journals.
  static ProcessJournals* const journals = [] {
    platform::Platform& system = platform::DefaultPlatform();
    const std::string folder = g_owner.load() == JournalOwner::kService
                                   ? system.paths.ServiceDataDirectory()
                                   : system.paths.UserDataDirectory();
    return new ProcessJournals{
        RestoreJournal(system.files, system.liveness, folder, "tun-session.journal"),
        RestoreJournal(system.files, system.liveness, folder, "proxy-session.journal"),
        RestoreJournal(system.files, system.liveness, folder, "user-proxy.journal"),
    };
  }();
  return *journals;
}

void SetNetworkChangesAllowed(std::function<bool()> allowed) {
  std::lock_guard lock(g_allowed_mutex);
  g_network_changes_allowed = std::move(allowed);
}

void ReplayLeftoverJournals(ProcessJournals& journals, UndoTargets targets,
                            bool network_changes_allowed) {
  const UndoAction undo = [targets](const UndoEntry& entry) { return ApplyUndo(entry, targets); };
  // The TUN journal undoes network changes, so it is replayed only when they are allowed; the
  // proxy journals always are.
  if (network_changes_allowed) journals.tun.ReplayLeftover(undo);
  journals.proxy.ReplayLeftover(undo);
  journals.user_proxy.ReplayLeftover(undo);
}

void ReplayLeftoverJournals() {
  platform::Platform& system = platform::DefaultPlatform();
  // The sessions' own temporary folder: a journal names only configurations written there.
  ReplayLeftoverJournals(
      ProcessRestoreJournals(),
      {system.system_tools, system.system_proxy, &system.files, SessionTemporaryDirectory()},
      NetworkChangesAllowed());
}

}  // namespace corvane
