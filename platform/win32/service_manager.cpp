/*
 * Opens a named service through the local Service Control Manager with only the rights the caller
 * asks for, and wraps the two resulting handles in a ManagedService that can query, start and stop
 * it. Open connects to the manager, converts the UTF-8 name, then opens the service; each failed
 * step records a system error in the returned ServiceOpening. On success both handles move into an
 * ScmService, which keeps them until it is destroyed. ScHandle owns one handle and closes it once;
 * it can be moved from but never copied or assigned.
 */
#include "win32/service_manager.h"

#include <windows.h>

#include <utility>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

// Move construction leaves the source null, so only the new owner closes the handle; the deleted
// assignments mean an open handle is never overwritten.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle& operator=(ScHandle&&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// Folds the seven SCM states into four: continuing counts as starting, and pausing or paused
// counts as stopping; any other value gives nullopt, which Query reports as a failure.
std::optional<ServiceState> StateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::kStopped;
    case SERVICE_START_PENDING:
    case SERVICE_CONTINUE_PENDING:
      return ServiceState::kStartPending;
    case SERVICE_STOP_PENDING:
    case SERVICE_PAUSE_PENDING:
    case SERVICE_PAUSED:
      return ServiceState::kStopPending;
    case SERVICE_RUNNING:
      return ServiceState::kRunning;
    default:
      return std::nullopt;
  }
}

class ScmService final : public ManagedService {
 public:
  // The service handle is closed before the manager's.
  ScmService(ScHandle manager, ScHandle service)
      : manager_(std::move(manager)), service_(std::move(service)) {}

  // Asks for SERVICE_STATUS_PROCESS so the process id comes with the state; this needs
  // SERVICE_QUERY_STATUS among the rights the service was opened with, otherwise the call fails
  // and the result is nullopt.
  std::optional<InstalledServiceStatus> Query() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
      return std::nullopt;
    }
    const std::optional<ServiceState> state = StateOf(status.dwCurrentState);
    if (!state) return std::nullopt;
    return InstalledServiceStatus{*state, status.dwProcessId, status.dwCheckPoint,
                                  status.dwWaitHint};
  }

  // An already running service is its own outcome, not a failure; the error is read straight after
  // StartServiceW so no other call can overwrite it.
  ServiceStartOutcome Start() override {
    if (StartServiceW(service_.get(), 0, nullptr)) return ServiceStartOutcome::kStarted;
    return GetLastError() == ERROR_SERVICE_ALREADY_RUNNING ? ServiceStartOutcome::kAlreadyRunning
                                                           : ServiceStartOutcome::kFailed;
  }

  // Reports only whether the stop control was accepted; the status ControlService fills in is
  // discarded, so whether the service has stopped must be read through Query.
  bool SendStop() override {
    SERVICE_STATUS status{};
    return ControlService(service_.get(), SERVICE_CONTROL_STOP, &status) != FALSE;
  }

 private:
  ScHandle manager_;
  ScHandle service_;
};

}  // namespace

// Any other error, such as a service that does not exist, counts as unavailable.
ServiceOpening::Status OpeningFailure(std::uint32_t system_error) {
  return system_error == ERROR_ACCESS_DENIED ? ServiceOpening::Status::kRightsRefused
                                             : ServiceOpening::Status::kServiceUnavailable;
}

ServiceOpening Win32ServiceManager::Open(const std::string& service_name,
                                         const ServiceAccess& access) {
  ServiceOpening opening;
  const std::optional<std::wstring> name = Utf8ToWide(service_name);
  // The name is converted before connecting but checked only afterwards, so a connection failure
  // is reported in preference to a bad name.
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    opening.system_error = GetLastError();
    return opening;
  }
  // From here every failure, a bad name included, is reported as unavailable unless OpeningFailure
  // finds a refusal.
  opening.status = ServiceOpening::Status::kServiceUnavailable;
  if (!name) {
    opening.system_error = ERROR_INVALID_NAME;
    return opening;
  }
  // Only the rights asked for are requested, so an account allowed to query but not to stop can
  // still open the service for querying; with every flag off the rights are 0.
  const DWORD rights = (access.query ? SERVICE_QUERY_STATUS : 0) |
                       (access.start ? SERVICE_START : 0) | (access.stop ? SERVICE_STOP : 0);
  ScHandle service(OpenServiceW(manager.get(), name->c_str(), rights));
  if (!service) {
    opening.system_error = GetLastError();
    opening.status = OpeningFailure(opening.system_error);
    return opening;
  }
  // make_unique takes the handles by reference, so if allocation throws they are still owned by
  // the locals here and close when the function returns, leaving the status unavailable.
  try {
    opening.service = std::make_unique<ScmService>(std::move(manager), std::move(service));
  } catch (const std::bad_alloc&) {
    opening.system_error = ERROR_NOT_ENOUGH_MEMORY;
    return opening;
  }
  opening.status = ServiceOpening::Status::kOpened;
  return opening;
}

}  // namespace corvane::platform::win32
