#pragma once

#include <optional>
#include <string>

#include "corvane/engine/restore_journal.h"
#include "corvane/platform/files.h"

namespace corvane::proxy {

// Writes `config` unchanged into a new file in the "skiffline" folder of `temp_directory`
// (created when missing), named "xray_config_" and the current time in milliseconds since 1970
// and ".json"; when a file of that name exists already (two starts or checks in the same
// millisecond), "_2", "_3" and so on go before ".json". An existing file is never overwritten.
// The UTF-8 path, or nothing; a file-system error is reported on standard error.
// With a `journal`, each file is recorded in it before it is created, so that a replay deletes
// it should this process die before the caller removes it (and withdraws it from the journal).
std::optional<std::string> WriteProxyTempConfig(platform::FileSystem& files,
                                                const std::string& temp_directory,
                                                const std::string& config,
                                                RestoreJournal* journal = nullptr);

}  // namespace corvane::proxy
