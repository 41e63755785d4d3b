#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace corvane::testing::win32 {

// Owns a Service Control Manager handle.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { Reset(nullptr); }
  void Reset(SC_HANDLE handle) {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
    handle_ = handle;
  }
  SC_HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// A name no other test run uses, so that tests in parallel processes do not meet.
inline std::wstring UniqueServiceName(const std::wstring& prefix) {
  static std::atomic<unsigned> counter{0};
  return prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
}

// A demand-start service of its own process, installed for one test and always removed again,
// stopped first if it still runs, whatever the test's outcome.
class TemporaryService {
 public:
  TemporaryService(const std::wstring& name, const std::wstring& command_line) {
    manager_.Reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager_.valid()) {
      error_ = GetLastError();
      return;
    }
    SC_HANDLE service =
        CreateServiceW(manager_.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) {
      error_ = GetLastError();
      return;
    }
    service_.Reset(service);
  }
  TemporaryService(const TemporaryService&) = delete;
  TemporaryService& operator=(const TemporaryService&) = delete;

  ~TemporaryService() {
    if (!service_.valid()) return;
    SERVICE_STATUS_PROCESS status{};
    if (Query(status) && status.dwCurrentState != SERVICE_STOPPED) {
      SERVICE_STATUS ignored{};
      ControlService(service_.get(), SERVICE_CONTROL_STOP, &ignored);
      WaitForState(SERVICE_STOPPED, std::chrono::seconds(20));
    }
    DeleteService(service_.get());
  }

  bool installed() const { return service_.valid(); }
  // Why it is not installed: ERROR_ACCESS_DENIED when the test does not run as an administrator.
  DWORD error() const { return error_; }
  SC_HANDLE handle() const { return service_.get(); }

  bool Query(SERVICE_STATUS_PROCESS& status) const {
    DWORD needed = 0;
    return QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof(status), &needed) != FALSE;
  }

  // The status once the service is in `state`; nullopt if it was not within `bound`.
  std::optional<SERVICE_STATUS_PROCESS> WaitForState(DWORD state,
                                                     std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      SERVICE_STATUS_PROCESS status{};
      if (Query(status) && status.dwCurrentState == state) return status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  ScHandle manager_;
  ScHandle service_;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace corvane::testing::win32
