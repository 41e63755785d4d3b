/*
 * Development-only service control on POSIX: Open hands out a ChildService for any service name
 * once a program path is set, and each handle shares one Child record through a shared_ptr, so
 * every handle sees and drives the same child process. Start launches the program with --console
 * and keeps its stdin pipe, SendStop drops that pipe so the program sees its input end, and Query
 * reports running, stop pending or a default status. The Child mutex orders these calls across all
 * handles.
 */
#include "posix/service_manager.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "corvane/platform/command_line.h"

namespace corvane::platform::posix {

struct DevelopmentServiceManager::Child {
  // Guards both pointers below; each ChildService call takes it first, since separately opened
  // handles share this one record.
  std::mutex mutex;
  // Null until the first successful Start and kept after the process exits, so IsRunning, not
  // null, tells whether a child lives.
  std::unique_ptr<Process> process;
  // Closing it is the stop control: the console program stops when its input ends.
  std::unique_ptr<InputPipe> input;
};

namespace {

class ChildService final : public ManagedService {
 public:
  ChildService(ProcessLauncher& launcher, std::string program,
               std::shared_ptr<DevelopmentServiceManager::Child> child, ServiceAccess access)
      : launcher_(launcher),
        program_(std::move(program)),
        child_(std::move(child)),
        access_(access) {}

  // Without query access nothing is reported; a child never started or already exited gives a
  // default-constructed status.
  std::optional<InstalledServiceStatus> Query() override {
    if (!access_.query) return std::nullopt;
    std::lock_guard<std::mutex> lock(child_->mutex);
    if (!child_->process || !child_->process->IsRunning()) return InstalledServiceStatus{};
    // A running child whose input pipe is gone has been sent a stop, so it reads as kStopPending.
    const ServiceState state = child_->input ? ServiceState::kRunning : ServiceState::kStopPending;
    return InstalledServiceStatus{state, child_->process->Id()};
  }

  ServiceStartOutcome Start() override {
    if (!access_.start) return ServiceStartOutcome::kFailed;
    std::lock_guard<std::mutex> lock(child_->mutex);
    if (child_->process && child_->process->IsRunning()) {
      return ServiceStartOutcome::kAlreadyRunning;
    }
    // The program path is quoted by Windows argument rules before --console is appended.
    LaunchRequest request(QuoteWindowsArgument(program_) + " --console", OutputCapture::kNone,
                          true);
    LaunchOutcome launched = launcher_.Launch(request);
    if (!launched.process) return ServiceStartOutcome::kFailed;
    // If the launch offers no stdin pipe, input stays null: Query then says kStopPending and
    // SendStop returns false.
    child_->input = launched.process->TakeStdin();
    child_->process = std::move(launched.process);
    return ServiceStartOutcome::kStarted;
  }

  bool SendStop() override {
    if (!access_.stop) return false;
    std::lock_guard<std::mutex> lock(child_->mutex);
    // A stop already sent has left input null, so a second stop returns false.
    if (!child_->process || !child_->process->IsRunning() || !child_->input) return false;
    // Resetting the pipe closes the child's standard input; the process is not killed here.
    child_->input.reset();
    return true;
  }

 private:
  ProcessLauncher& launcher_;
  const std::string program_;
  const std::shared_ptr<DevelopmentServiceManager::Child> child_;
  const ServiceAccess access_;
};

}  // namespace

DevelopmentServiceManager::DevelopmentServiceManager(ProcessLauncher& launcher, std::string program)
    : launcher_(launcher), program_(std::move(program)), child_(std::make_shared<Child>()) {}

std::string DevelopmentServiceManager::ProgramFromEnvironment() {
  const char* program = std::getenv("CORVANE_DEV_TUNNEL_SERVICE");
  return program != nullptr ? std::string(program) : std::string();
}

// The service name is ignored. An empty program gives kServiceUnavailable with ENOENT.
ServiceOpening DevelopmentServiceManager::Open(const std::string&, const ServiceAccess& access) {
  ServiceOpening opening;
  opening.status = ServiceOpening::Status::kServiceUnavailable;
  if (program_.empty()) {
    opening.system_error = ENOENT;
    return opening;
  }
  opening.status = ServiceOpening::Status::kOpened;
  opening.service = std::make_unique<ChildService>(launcher_, program_, child_, access);
  return opening;
}

}  // namespace corvane::platform::posix
