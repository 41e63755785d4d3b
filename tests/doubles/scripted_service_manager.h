#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/platform/service_manager.h"

namespace corvane::testing {

// A service manager with one service whose behaviour a test scripts, as Windows documents it:
// a start moves a stopped service to start pending and, after a number of status queries, to
// running; a start of a running service reports it already running; the stop control moves it
// to stop pending and, after a number of queries, to stopped. Every call is journalled.
class ScriptedServiceManager final : public platform::ServiceManager {
 public:
  struct Script {
    bool manager_available = true;
    bool installed = true;
    // Whether the service may be opened with start or stop rights (query is always granted).
    // Refused as Windows refuses them to an ordinary user under its default access list: the
    // opening fails with access denied (5).
    bool control_granted = true;
    platform::ServiceState state = platform::ServiceState::kStopped;
    bool start_fails = false;
    // Status queries after a start until it runs; negative: it never does.
    int queries_until_running = 1;
    // While it starts, whether each query finds the next check point (a long start making
    // progress, as the tunnel service reports it) or always the first (a hung one).
    bool start_progresses = false;
    std::uint32_t start_wait_hint_ms = 3000;
    int queries_until_stopped = 1;
    // The service's process while it has one.
    std::uint32_t process_id = 4242;
  };

  explicit ScriptedServiceManager(Script script) : script_(script) {}

  platform::ServiceOpening Open(const std::string& service_name,
                                const platform::ServiceAccess& access) override;

  platform::ServiceState state();
  void SetState(platform::ServiceState state);
  void SetProcessId(std::uint32_t process_id);
  int starts();
  int stop_controls();
  int queries();
  // "open CorvaneTunnel query|start|stop", "start", "stop", ...
  std::vector<std::string> journal();

  // For the opened services.
  std::optional<platform::InstalledServiceStatus> Query();
  platform::ServiceStartOutcome Start();
  bool SendStop();

 private:
  std::mutex mutex_;
  Script script_;
  int countdown_ = 0;
  std::uint32_t check_point_ = 0;
  int starts_ = 0;
  int stop_controls_ = 0;
  int queries_ = 0;
  std::vector<std::string> journal_;
};

}  // namespace corvane::testing
