#pragma once

#include <string>
#include <string_view>

#include "corvane/platform/files.h"

namespace corvane::platform {

// Appends `line` and a line feed to the journal file in one write, so that lines from several
// processes never interleave. A missing parent folder is created (one level). False when the
// file could not be written.
bool AppendJournalLine(FileSystem& files, const std::string& journal_path, std::string_view line);

}  // namespace corvane::platform
