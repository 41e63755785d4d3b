#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/files.h"
#include "corvane/platform/program_instances.h"

namespace corvane::platform {

// What a process is, read while it is held open.
struct ProcessFacts {
  bool callers_account = false;         // false also when the account cannot be read
  std::optional<FileIdentity> program;  // the file it runs; nullopt when it cannot be read
};

// A process held open: whatever is read from it or done to it reaches that very process, never
// a later one given the same id.
class OpenedProcess {
 public:
  virtual ~OpenedProcess() = default;
  virtual ProcessFacts Facts() = 0;
  // Asks the system to end it at once: 0, or the system's error number.
  virtual std::uint32_t End() = 0;
  // 0 once it is gone; otherwise the system's time-out number, or its error number.
  virtual std::uint32_t WaitForEnd(std::chrono::milliseconds wait) = 0;
};

// The system's list of processes, as much of it as the sweep below needs.
class ProcessTable {
 public:
  struct Listing {
    std::vector<std::uint32_t> ids;
    std::uint32_t system_error = 0;  // the list could not be read
  };

  virtual ~ProcessTable() = default;
  virtual std::optional<FileIdentity> IdentityOf(const std::string& path) = 0;
  // The processes other than the caller that may run `program_path`: those the system lists
  // under its file name, or all where the list carries no reliable names.
  virtual Listing Candidates(const std::string& program_path) = 0;
  // Null when the process is gone or may not be examined and ended.
  virtual std::unique_ptr<OpenedProcess> Open(std::uint32_t id) = 0;
};

// ProgramInstances on top of a process table: the one place that decides which processes are
// the caller's own instances of a program.
class ProcessTableInstances final : public ProgramInstances {
 public:
  explicit ProcessTableInstances(ProcessTable& table) : table_(table) {}
  InstancesOutcome EndAll(const std::string& program_path, std::chrono::milliseconds wait) override;

 private:
  ProcessTable& table_;
};

}  // namespace corvane::platform
