/*
 * Chooses the folder that temporary configurations go in. A process whose journal owner is not the
 * service uses the system's temporary folder. The service uses its data folder, and only after
 * EnsureJournalFolder accepts it. An empty string means there is no usable folder, and callers
 * must treat it as failure.
 */
#include "corvane/engine/temporary_directory.h"

#include <filesystem>
#include <system_error>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/process_journals.h"
#include "corvane/engine/restore_journal.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/platform/platform.h"

namespace corvane {

std::string TemporaryDirectory() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  // A failed lookup gives an empty string instead of throwing.
  return error ? std::string() : Utf8FromPath(folder);
}

std::string ServiceTemporaryDirectory(platform::FileSystem& files,
                                      const std::string& service_data) {
  if (service_data.empty()) return {};
  if (!EnsureJournalFolder(files, service_data)) {
    Diagnostic("The service's data folder cannot be made safe for temporary configurations: " +
               service_data);
    return {};
  }
  return service_data;
}

std::string SessionTemporaryDirectory() {
  if (ProcessJournalOwner() != JournalOwner::kService) return TemporaryDirectory();
  platform::Platform& system = platform::DefaultPlatform();
  return ServiceTemporaryDirectory(system.files, system.paths.ServiceDataDirectory());
}

}  // namespace corvane
