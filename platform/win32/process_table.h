#pragma once

#include "common/process_table.h"
#include "win32/file_system.h"

namespace corvane::platform::win32 {

// Processes through a Toolhelp snapshot, each opened once with the rights to read its account
// and image and to end it, so that what is checked is what is ended.
class Win32ProcessTable final : public ProcessTable {
 public:
  std::optional<FileIdentity> IdentityOf(const std::string& path) override;
  // Those the snapshot lists under the program's file name, long or 8.3, in any letter case: a
  // process started through an 8.3 path may be listed under that name.
  Listing Candidates(const std::string& program_path) override;
  std::unique_ptr<OpenedProcess> Open(std::uint32_t id) override;

 private:
  Win32FileSystem files_;
};

}  // namespace corvane::platform::win32
