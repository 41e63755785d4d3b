/*
 * Implements the scripted service manager. Open journals each request and, depending on the
 * script, refuses it or returns a ScriptedService, which checks its granted rights before
 * forwarding Query, Start and SendStop to the manager. These three drive one state machine under
 * one mutex. Start moves a stopped service to start pending and arms countdown_, each Query counts
 * it down and completes the pending change when it reaches zero, and SendStop arms it again for
 * stopping. The other methods let a test read or change that state.
 */
#include "scripted_service_manager.h"

#include <memory>

namespace corvane::testing {
namespace {

using platform::ServiceState;

// Holds a reference to its manager, so it must not outlive it.
class ScriptedService final : public platform::ManagedService {
 public:
  ScriptedService(ScriptedServiceManager& manager, platform::ServiceAccess access)
      : manager_(manager), access_(access) {}
  std::optional<platform::InstalledServiceStatus> Query() override {
    return access_.query ? manager_.Query() : std::nullopt;
  }
  platform::ServiceStartOutcome Start() override {
    return access_.start ? manager_.Start() : platform::ServiceStartOutcome::kFailed;
  }
  bool SendStop() override { return access_.stop && manager_.SendStop(); }

 private:
  ScriptedServiceManager& manager_;
  const platform::ServiceAccess access_;
};

}  // namespace

platform::ServiceOpening ScriptedServiceManager::Open(const std::string& service_name,
                                                      const platform::ServiceAccess& access) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string entry = "open " + service_name;
  if (access.query) entry += " query";
  if (access.start) entry += " start";
  if (access.stop) entry += " stop";
  journal_.push_back(entry);
  platform::ServiceOpening opening;
  if (!script_.manager_available) return opening;
  // From here a failed opening reports an unavailable service, except for refused rights below.
  opening.status = platform::ServiceOpening::Status::kServiceUnavailable;
  // Windows' numbers: a service that does not exist, and rights its access list refuses.
  if (!script_.installed) {
    opening.system_error = 1060;
    return opening;
  }
  // Query-only access is never refused; only start or stop rights depend on control_granted.
  if ((access.start || access.stop) && !script_.control_granted) {
    opening.status = platform::ServiceOpening::Status::kRightsRefused;
    opening.system_error = 5;
    return opening;
  }
  opening.status = platform::ServiceOpening::Status::kOpened;
  opening.service = std::make_unique<ScriptedService>(*this, access);
  return opening;
}

std::optional<platform::InstalledServiceStatus> ScriptedServiceManager::Query() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++queries_;
  // A negative queries_until_running leaves countdown_ negative, so the service stays start
  // pending forever. With 2, the first query still finds it start pending and the second finds it
  // running. The stop branch has no such guard, so any count below 1, zero included, stops it at
  // the first query.
  if (script_.state == ServiceState::kStartPending && countdown_ >= 0 && --countdown_ <= 0) {
    script_.state = ServiceState::kRunning;
  } else if (script_.state == ServiceState::kStopPending && --countdown_ <= 0) {
    script_.state = ServiceState::kStopped;
  }
  const bool has_process = script_.state != ServiceState::kStopped;
  platform::InstalledServiceStatus status{script_.state, has_process ? script_.process_id : 0};
  // Start set the check point to 1, so with start_progresses the first query still pending reports
  // 2; otherwise every query reports 1.
  if (script_.state == ServiceState::kStartPending) {
    if (script_.start_progresses) ++check_point_;
    status.check_point = check_point_;
    status.wait_hint_ms = script_.start_wait_hint_ms;
  }
  return status;
}

platform::ServiceStartOutcome ScriptedServiceManager::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  journal_.push_back("start");
  ++starts_;
  // A failing start is still journalled and counted.
  if (script_.start_fails) return platform::ServiceStartOutcome::kFailed;
  if (script_.state != ServiceState::kStopped)
    return platform::ServiceStartOutcome::kAlreadyRunning;
  script_.state = ServiceState::kStartPending;
  check_point_ = 1;
  countdown_ = script_.queries_until_running;
  // Zero queries means running at once, so no query ever sees start pending.
  if (countdown_ == 0) script_.state = ServiceState::kRunning;
  return platform::ServiceStartOutcome::kStarted;
}

bool ScriptedServiceManager::SendStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  journal_.push_back("stop");
  ++stop_controls_;
  // A stop sent to anything but a running service, including one still starting, changes nothing,
  // though it is journalled and counted.
  if (script_.state != ServiceState::kRunning) return false;
  script_.state = ServiceState::kStopPending;
  countdown_ = script_.queries_until_stopped;
  return true;
}

ServiceState ScriptedServiceManager::state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.state;
}

// Leaves countdown_ and the check point as they were, so setting a pending state continues
// whatever countdown remains.
void ScriptedServiceManager::SetState(ServiceState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.state = state;
}

void ScriptedServiceManager::SetProcessId(std::uint32_t process_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.process_id = process_id;
}

int ScriptedServiceManager::starts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

int ScriptedServiceManager::stop_controls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_controls_;
}

int ScriptedServiceManager::queries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

std::vector<std::string> ScriptedServiceManager::journal() {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}

}  // namespace corvane::testing
