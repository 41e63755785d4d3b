/*
 * Stands in for running commands. Each call is logged in a bounded in-memory list and, when a
 * journal is set, appended to a file. Captured output and creation failures come from what a test
 * has scripted. Every public method takes the one mutex, and Record relies on the caller already
 * holding it.
 */
#include "corvane/platform/command_runner.h"

#include <cstdlib>

#include "corvane/platform/command_journal.h"

namespace corvane::platform {

void RecordingCommandRunner::AppendToJournal(std::string_view command_line) {
  if (journal_files_ == nullptr) return;
  AppendJournalLine(*journal_files_, journal_path_, command_line);
}

void RecordingCommandRunner::Record(Entry entry) {
  // Under the lock, so the journal's order is the order in memory.
  AppendToJournal(entry.command_line);
  // A capacity of zero keeps nothing in memory, but the journal still gets the line.
  if (capacity_ == 0) return;
  // At capacity the oldest entry is dropped first, so the deque never grows past capacity_.
  if (entries_.size() == capacity_) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

RunOutcome RecordingCommandRunner::RunHidden(std::string_view command_line,
                                             std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  Record(Entry{std::string(command_line), timeout, false});
  // Once FailCreation has set an error, every RunHidden reports that no process was created, until
  // it is reset to 0.
  if (creation_error_ != 0) return RunOutcome{false, creation_error_, std::nullopt};
  RunOutcome outcome{true, 0, std::nullopt};
  outcome.recorded_only = true;
  return outcome;
}

std::optional<std::string> RecordingCommandRunner::CaptureOutput(std::string_view command_line,
                                                                 std::chrono::milliseconds bound) {
  std::lock_guard lock(mutex_);
  Record(Entry{std::string(command_line), bound, true});
  // The transparent std::less<> lets the string_view be looked up directly; only an exact match of
  // the whole line counts.
  const auto found = scripted_.find(command_line);
  if (found == scripted_.end()) return std::nullopt;
  return found->second;
}

void RecordingCommandRunner::ScriptOutput(std::string command_line, std::string output) {
  std::lock_guard lock(mutex_);
  scripted_[std::move(command_line)] = std::move(output);
}

void RecordingCommandRunner::FailCreation(std::uint32_t system_error) {
  std::lock_guard lock(mutex_);
  creation_error_ = system_error;
}

std::vector<RecordingCommandRunner::Entry> RecordingCommandRunner::Entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<std::string> RecordingCommandRunner::CommandLines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  lines.reserve(entries_.size());
  for (const Entry& entry : entries_) lines.push_back(entry.command_line);
  return lines;
}

void RecordingCommandRunner::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::string RecordedCommandsJournal(const std::string& default_path) {
  // A variable that is set but empty counts as unset.
  const char* configured = std::getenv("CORVANE_RECORDED_COMMANDS");
  return configured != nullptr && *configured != '\0' ? std::string(configured) : default_path;
}

}  // namespace corvane::platform
