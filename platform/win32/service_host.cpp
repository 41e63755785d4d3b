#include "win32/service_host.h"

#include <windows.h>

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "win32/handles.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

constexpr std::size_t kMaxServiceNameChars = 256;
// Once the service has reported that it stopped, the dispatcher returns at once, while
// service_main may still be returning. Run gives it this long before letting the program go on
// to its exit.
constexpr DWORD kMainReturnPatienceMs = 10000;
// How long a stop report waits for reports already under way on other threads.
constexpr DWORD kReportPatienceMs = 5000;

// The state of one Run: shared by Run, the service's main thread and the dispatcher's control
// handler.
struct ServiceRunState {
  std::wstring name;
  std::function<void(ServiceControl&)> main;
  // Set before the handler is registered and not changed afterwards, so the dispatcher's
  // thread reads it without the lock.
  std::function<void(ServiceControlCode)> handler;

  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;  // any of the fields below
  // Guarded by `lock`:
  bool registering = false;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  // Set as a stop report begins: after that the status handle may be gone at any moment, so no
  // later report may start.
  bool stop_claimed = false;
  int reports_in_flight = 0;
  bool main_returned = false;
};

std::optional<std::wstring> ServiceName(const std::string& text) {
  std::optional<std::wstring> name = Utf8ToWide(text);
  if (!name || name->empty() || name->size() > kMaxServiceNameChars) return std::nullopt;
  // The service manager refuses both slashes in names.
  if (name->find_first_of(L"/\\") != std::wstring::npos) return std::nullopt;
  return name;
}

DWORD Win32State(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return SERVICE_START_PENDING;
    case ServiceState::kRunning:
      return SERVICE_RUNNING;
    case ServiceState::kStopPending:
      return SERVICE_STOP_PENDING;
    case ServiceState::kStopped:
      return SERVICE_STOPPED;
  }
  return SERVICE_STOPPED;
}

// Runs on the dispatcher's thread, which is inside StartServiceCtrlDispatcherW in Run: the run
// is alive for as long as this can be called.
DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  ServiceRunState& run = *static_cast<ServiceRunState*>(context);
  const ServiceControlCode code =
      control == SERVICE_CONTROL_STOP ? ServiceControlCode::kStop : ServiceControlCode::kOther;
  try {
    if (run.handler) run.handler(code);
  } catch (...) {
    // The dispatcher cannot take an exception; the service decides what a control means, and
    // one that failed to act on it has done nothing.
  }
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

class Win32ServiceControl final : public ServiceControl {
 public:
  explicit Win32ServiceControl(ServiceRunState& run) : run_(run) {}

  bool RegisterHandler(std::function<void(ServiceControlCode)> handler) override {
    if (!handler) return false;
    {
      ExclusiveLock lock(run_.lock);
      if (run_.status_handle != nullptr || run_.registering) return false;
      run_.registering = true;
    }
    // Nothing can call the handler before the registration below has succeeded.
    run_.handler = std::move(handler);
    const SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(run_.name.c_str(), &ControlHandler, &run_);
    if (handle == nullptr) run_.handler = nullptr;
    ExclusiveLock lock(run_.lock);
    run_.registering = false;
    run_.status_handle = handle;
    return handle != nullptr;
  }

  // The lock is never held across SetServiceStatus: Wine's version, given SERVICE_STOPPED from
  // another thread, waits until a running control handler returns, and that handler may be
  // reporting too.
  void Report(const ServiceStatus& status) override {
    const bool stopping = status.state == ServiceState::kStopped;
    SERVICE_STATUS_HANDLE handle = nullptr;
    {
      ExclusiveLock lock(run_.lock);
      if (run_.status_handle == nullptr || run_.stop_claimed) return;
      if (stopping) {
        run_.stop_claimed = true;
        // Reports already under way land before the stop, never after it.
        const ULONGLONG started = GetTickCount64();
        while (run_.reports_in_flight > 0) {
          const ULONGLONG elapsed = GetTickCount64() - started;
          if (elapsed >= kReportPatienceMs) break;
          SleepConditionVariableSRW(&run_.changed, &run_.lock,
                                    static_cast<DWORD>(kReportPatienceMs - elapsed), 0);
        }
      }
      handle = run_.status_handle;
      ++run_.reports_in_flight;
    }
    SERVICE_STATUS reported{};
    reported.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    reported.dwCurrentState = Win32State(status.state);
    reported.dwControlsAccepted = status.accepts_stop ? SERVICE_ACCEPT_STOP : 0;
    reported.dwWin32ExitCode = status.exit_code;
    reported.dwServiceSpecificExitCode = 0;
    reported.dwCheckPoint = status.check_point;
    reported.dwWaitHint = status.wait_hint_ms;
    const bool reported_ok = SetServiceStatus(handle, &reported) != FALSE;
    {
      ExclusiveLock lock(run_.lock);
      --run_.reports_in_flight;
      // Nothing stopped; a later report may try again.
      if (stopping && !reported_ok) run_.stop_claimed = false;
    }
    WakeAllConditionVariable(&run_.changed);
  }

  // Reports the stop service_main did not report, so that the dispatcher returns.
  void EnsureStopReported(DWORD exit_code) {
    bool registered = false;
    {
      ExclusiveLock lock(run_.lock);
      if (run_.stop_claimed) return;
      registered = run_.status_handle != nullptr;
    }
    if (!registered && !RegisterHandler([](ServiceControlCode) {})) return;
    ServiceStatus stopped;
    stopped.state = ServiceState::kStopped;
    stopped.exit_code = exit_code;
    Report(stopped);
  }

 private:
  ServiceRunState& run_;
};

// The control belongs to the run, not to the service's main routine: the control handler runs
// on the dispatcher's thread and may still report after service_main has returned. The run
// lives until Run returns, and the dispatcher calls no handler after that.
struct ServiceRun {
  ServiceRunState state;
  Win32ServiceControl control{state};
};

// The service-main entry point takes no context, so the trampoline finds the run here.
SRWLOCK current_run_lock = SRWLOCK_INIT;
std::shared_ptr<ServiceRun> current_run;

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  std::shared_ptr<ServiceRun> run;
  {
    ExclusiveLock lock(current_run_lock);
    run = current_run;
  }
  if (!run) return;
  DWORD failure = NO_ERROR;
  try {
    run->state.main(run->control);
  } catch (...) {
    failure = ERROR_EXCEPTION_IN_SERVICE;
  }
  try {
    run->control.EnsureStopReported(failure);
  } catch (...) {
    // Only the registration's small handler could fail to allocate; nothing more can be done.
  }
  {
    ExclusiveLock lock(run->state.lock);
    run->state.main_returned = true;
  }
  WakeAllConditionVariable(&run->state.changed);
}

// Until service_main has returned and no report is under way on any other thread.
void WaitForMainToReturn(ServiceRunState& run) {
  const ULONGLONG started = GetTickCount64();
  ExclusiveLock lock(run.lock);
  while (!run.main_returned || run.reports_in_flight > 0) {
    const ULONGLONG elapsed = GetTickCount64() - started;
    if (elapsed >= kMainReturnPatienceMs) return;
    SleepConditionVariableSRW(&run.changed, &run.lock,
                              static_cast<DWORD>(kMainReturnPatienceMs - elapsed), 0);
  }
}

DWORD RunChecked(const std::string& service_name,
                 std::function<void(ServiceControl&)> service_main) {
  if (!service_main) return ERROR_INVALID_PARAMETER;
  std::optional<std::wstring> name = ServiceName(service_name);
  if (!name) return ERROR_INVALID_NAME;
  auto run = std::make_shared<ServiceRun>();
  run->state.name = std::move(*name);
  run->state.main = std::move(service_main);
  {
    ExclusiveLock lock(current_run_lock);
    if (current_run) return ERROR_SERVICE_ALREADY_RUNNING;
    current_run = run;
  }
  SERVICE_TABLE_ENTRYW table[] = {{run->state.name.data(), &ServiceMain}, {nullptr, nullptr}};
  const BOOL dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD error = dispatched ? ERROR_SUCCESS : GetLastError();
  // The service thread holds its own reference, so the run outlives even a service_main that
  // is still returning when the patience ends.
  if (dispatched) WaitForMainToReturn(run->state);
  {
    ExclusiveLock lock(current_run_lock);
    current_run.reset();
  }
  return dispatched ? ERROR_SUCCESS : (error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
}

}  // namespace

std::uint32_t Win32ServiceHost::Run(const std::string& service_name,
                                    std::function<void(ServiceControl&)> service_main) {
  try {
    return RunChecked(service_name, std::move(service_main));
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception&) {
    return ERROR_GEN_FAILURE;
  }
}

}  // namespace corvane::platform::win32
