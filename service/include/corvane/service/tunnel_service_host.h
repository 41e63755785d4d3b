#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/engine/adapter_keeper.h"
#include "corvane/engine/vpn_engine.h"
#include "corvane/platform/ipc_transport.h"
#include "corvane/platform/service_host.h"
#include "corvane/service/ipc_server.h"

namespace corvane::service {

inline constexpr const char* kServiceName = "CorvaneTunnel";

// What the service program runs on. Every part can be replaced in tests.
struct TunnelServiceDependencies {
  platform::IpcTransport& transport;
  std::string endpoint;
  platform::ServiceHost& service_host;
  // Created on first use, as the process-wide engine is.
  std::function<VpnEngine&()> engine;
  // The persistent adapter, taken at service start-up.
  std::function<AdapterKeeper&()> adapter;
  // Empty when the endpoint admits only trusted peers by itself.
  PeerPolicy peer_policy;
  // Asked as the service starts under the service manager: empty when what the service runs is
  // safe, otherwise why every session is refused. Not set: nothing is judged.
  std::function<std::string()> layout_refusal{};
};

// The tunnel service program: runs under the service control manager or, with --console, until
// Enter is pressed; either way it serves the pipe until it is told to stop.
//
// A stop under the service manager: the control handler reports stop pending and wakes the
// main routine, which stops the listener, stops the engine and undoes its network changes,
// then reports stopped. The handler returns at once, as the service manager expects of it, and
// stopped is reported only once the machine is back as it was. While the start or the stop
// works, its pending state is reported again at every progress period with the next check
// point, so that one that takes long is not taken for a hung one. Nothing is reported once
// stopped has been, and no start pending once stop pending has been.
class TunnelServiceHost {
 public:
  static constexpr std::chrono::milliseconds kProgressPeriod{1000};
  // Longer than the progress period, so that the next report always comes within them.
  static constexpr std::uint32_t kStartWaitHintMs = 3000;
  static constexpr std::uint32_t kStopWaitHintMs = 5000;
  static_assert(kStartWaitHintMs > kProgressPeriod.count() &&
                kStopWaitHintMs > kProgressPeriod.count());

  explicit TunnelServiceHost(TunnelServiceDependencies dependencies,
                             std::chrono::milliseconds progress_period = kProgressPeriod);
  ~TunnelServiceHost();

  // Program entry: "--console" as the first argument selects console mode. The exit code.
  int Main(const std::vector<std::string>& arguments, std::wistream& in, std::wostream& out);

  void ServiceMain(platform::ServiceControl& control);
  void ServiceControlHandler(platform::ServiceControlCode code);
  void ConsoleMode(std::wistream& in, std::wostream& out);

 private:
  void StartListener();
  void StopListener();
  void Report(platform::ServiceState state, bool accepts_stop, std::uint32_t exit_code,
              std::uint32_t wait_hint_ms);
  // The last report: after it, the control may be gone and nothing more is reported.
  void ReportStopped();
  // What the service does before it reports running: judges its layout, takes the adapter,
  // opens the pipe (which builds the engine, replaying what a crashed run left).
  void StartUp();
  // Stops the listener and the engine, reporting progress meanwhile.
  void StopWithProgress();

  TunnelServiceDependencies dependencies_;
  const std::chrono::milliseconds progress_period_;

  // Reports come from the control handler, the main routine and the stop's progress.
  std::mutex report_mutex_;
  platform::ServiceControl* control_ = nullptr;
  bool stop_reported_ = false;  // stop pending has been reported: no running report after it
  std::uint32_t check_point_ = 0;

  std::mutex stop_mutex_;
  std::condition_variable stop_event_;
  bool stop_requested_ = false;

  std::mutex listener_mutex_;
  std::unique_ptr<platform::IpcListener> listener_;
  std::unique_ptr<IpcServer> server_;
  std::thread listener_thread_;
};

}  // namespace corvane::service
