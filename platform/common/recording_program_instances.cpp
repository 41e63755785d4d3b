/*
 * Records requests to end a program's instances instead of ending anything. Each request is
 * journaled as a line and kept in a bounded list, and each one reports an empty outcome.
 */
#include "corvane/platform/command_journal.h"
#include "corvane/platform/program_instances.h"

namespace corvane::platform {

std::string DescribeEndRequest(const std::string& program_path) {
  return "end own instances of \"" + program_path + "\"";
}

InstancesOutcome RecordingProgramInstances::EndAll(const std::string& program_path,
                                                   std::chrono::milliseconds /*wait*/) {
  std::lock_guard lock(mutex_);
  // Under the lock, so that the journal's order is the order in memory.
  if (journal_files_ != nullptr) {
    AppendJournalLine(*journal_files_, journal_path_, DescribeEndRequest(program_path));
  }
  // At kCapacity the oldest request is dropped first, so the list stays bounded.
  if (requests_.size() == kCapacity) requests_.pop_front();
  requests_.push_back(program_path);
  return {};
}

std::vector<std::string> RecordingProgramInstances::Requests() const {
  std::lock_guard lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

void RecordingProgramInstances::Clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace corvane::platform
