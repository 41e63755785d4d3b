#pragma once

#include "corvane/engine/restore_journal.h"
#include "corvane/platform/command_runner.h"
#include "corvane/platform/system_proxy.h"

namespace corvane {

// Where the undo of a journal entry is applied: the network tools for routes and DNS, the
// proxy setting of the account the process runs as.
struct UndoTargets {
  platform::CommandRunner& tools;
  platform::SystemProxy& system_proxy;
};

// Carries out one undo with the session's own command builders and proxy options. A proxy
// setting is cleared only while it still points at the entry's port: the user may have chosen
// another setting since.
UndoResult ApplyUndo(const UndoEntry& entry, UndoTargets targets);

}  // namespace corvane
