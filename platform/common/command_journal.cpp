#include "corvane/platform/command_journal.h"

namespace corvane::platform {

bool AppendJournalLine(FileSystem& files, const std::string& journal_path, std::string_view line) {
  if (journal_path.empty()) return false;
  std::string text(line);
  text += '\n';
  if (files.AppendText(journal_path, text)) return true;
  // The folder may not exist yet, as the default one on a fresh machine.
  const std::size_t separator = journal_path.find_last_of("/\\");
  if (separator == std::string::npos || separator == 0) return false;
  return files.MakeDirectory(journal_path.substr(0, separator)) &&
         files.AppendText(journal_path, text);
}

}  // namespace corvane::platform
