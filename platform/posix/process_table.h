#pragma once

#include <sys/types.h>
#include <optional>
#include <string_view>

#include "common/process_table.h"

namespace corvane::platform::posix {

// The effective user id on the "Uid:" line of /proc/PID/status text; nullopt when there is none.
std::optional<uid_t> EffectiveUidFromStatus(std::string_view status);

// Processes through /proc, each held by a process file descriptor (pidfd) from before it is
// examined until it is killed, so that a process id given to a later process in the meantime is
// never acted on. The effective user id stands for the account.
class ProcProcessTable final : public ProcessTable {
 public:
  std::optional<FileIdentity> IdentityOf(const std::string& path) override;
  // Every process: the names /proc gives are cut short and may be changed by the process itself.
  Listing Candidates(const std::string& program_path) override;
  std::unique_ptr<OpenedProcess> Open(std::uint32_t id) override;
};

}  // namespace corvane::platform::posix
