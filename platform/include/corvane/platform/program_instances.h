#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/platform/files.h"

namespace corvane::platform {

// One process found running the program, and what became of it.
struct EndedInstance {
  std::uint32_t id = 0;
  // 0 when it was ended and is gone; otherwise the system's error number from ending it or from
  // waiting for its end (a wait that ran out gives the system's time-out number).
  std::uint32_t system_error = 0;
};

struct InstancesOutcome {
  std::vector<EndedInstance> instances;
  // Why nothing was looked at (the program file or the process list could not be read); empty
  // otherwise.
  std::string problem;
};

// The processes this account runs from one program file.
class ProgramInstances {
 public:
  virtual ~ProgramInstances() = default;
  // Ends every process other than the caller that runs the program file `program_path` (the
  // same file, however the path is spelled) under the caller's own account, then waits at most
  // `wait` in all for them to be gone. Processes of other accounts, other files of the same
  // name and processes that cannot be examined are left alone. Only the processes themselves
  // are ended, not their children.
  virtual InstancesOutcome EndAll(const std::string& program_path,
                                  std::chrono::milliseconds wait) = 0;
};

// Ends nothing and records each request instead. The Linux build stands it in for the real one,
// as it records the Windows network tools: there the session's programs are the test stand-ins
// that other tests run at the same time from the same folder. With a journal, each request is
// also appended to it as the line "end own instances of \"PATH\"".
class RecordingProgramInstances final : public ProgramInstances {
 public:
  static constexpr std::size_t kCapacity = 4096;

  RecordingProgramInstances() = default;
  RecordingProgramInstances(FileSystem& files, std::string journal_path)
      : journal_files_(&files), journal_path_(std::move(journal_path)) {}

  InstancesOutcome EndAll(const std::string& program_path, std::chrono::milliseconds wait) override;

  // The program paths asked for, oldest first (at most kCapacity).
  std::vector<std::string> Requests() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  FileSystem* journal_files_ = nullptr;  // no journal when null
  std::string journal_path_;
  std::deque<std::string> requests_;
};

// The journal line RecordingProgramInstances writes for a request.
std::string DescribeEndRequest(const std::string& program_path);

}  // namespace corvane::platform
