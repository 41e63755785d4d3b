/*
 * Ends the processes that run the same program file, compared by file identity rather than by
 * name, under the caller's account. It reads the file's identity, lists the candidates, and opens
 * each one to check its facts. It asks each match to end, then waits for all of them within one
 * shared bound and reports one result per id.
 */
#include <algorithm>
#include <utility>

#include "common/process_table.h"

namespace corvane::platform {

InstancesOutcome ProcessTableInstances::EndAll(const std::string& program_path,
                                               std::chrono::milliseconds wait) {
  InstancesOutcome outcome;
  const std::optional<FileIdentity> program = table_.IdentityOf(program_path);
  if (!program) {
    outcome.problem = "the program file cannot be read";
    return outcome;
  }
  const ProcessTable::Listing listing = table_.Candidates(program_path);
  if (listing.system_error != 0) {
    outcome.problem =
        "the process list cannot be read (error " + std::to_string(listing.system_error) + ")";
    return outcome;
  }
  std::vector<std::pair<std::uint32_t, std::unique_ptr<OpenedProcess>>> ending;
  for (const std::uint32_t id : listing.ids) {
    std::unique_ptr<OpenedProcess> process = table_.Open(id);
    if (!process) continue;
    const ProcessFacts facts = process->Facts();
    // A process whose account or program cannot be read is skipped, because callers_account is
    // then false and program nullopt.
    if (!facts.callers_account || facts.program != program) continue;
    if (const std::uint32_t error = process->End(); error != 0) {
      // A failed end request is reported with its error and is not waited for.
      outcome.instances.push_back({id, error});
      continue;
    }
    ending.emplace_back(id, std::move(process));
  }
  // Every one is asked to end before any is waited for, so that the bound holds for all of them
  // together.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const auto& [id, process] : ending) {
    // Clamped at zero, so once the deadline has passed, each remaining process only gets a check
    // that it is gone.
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds::zero());
    outcome.instances.push_back({id, process->WaitForEnd(left)});
  }
  return outcome;
}

}  // namespace corvane::platform
