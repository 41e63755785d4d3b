#pragma once

#include <string>
#include "corvane/engine/restore_journal.h"

#include "corvane/platform/command_runner.h"
#include "corvane/platform/files.h"
#include "corvane/platform/system_proxy.h"

namespace corvane {

// Where the undo of a journal entry is applied: the network tools for routes and DNS, the
// proxy setting of the account the process runs as, and the temporary folder this process's
// sessions write their configurations in (without it, none is deleted).
struct UndoTargets {
  platform::CommandRunner& tools;
  platform::SystemProxy& system_proxy;
  platform::FileSystem* files = nullptr;
  std::string temp_directory = {};
};

// Carries out one undo with the session's own command builders and proxy options. A proxy
// setting is cleared only while it still points at the entry's port: the user may have chosen
// another setting since. A temporary configuration is deleted only from our own folders in
// `temp_directory` (the file's name and folder checked again here, where it is deleted), and
// only while it is a plain file; one already gone needs nothing.
UndoResult ApplyUndo(const UndoEntry& entry, const UndoTargets& targets);

}  // namespace corvane
