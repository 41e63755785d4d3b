#include "corvane/service/tunnel_service_host.h"

#include <system_error>
#include <utility>

#include "corvane/engine/tunnel_log.h"

namespace corvane::service {
namespace {

// Calls `report` every period, on a thread of its own, until the object goes: the service
// manager takes a pending state whose next report does not come within its wait hint for a
// hung service.
class PeriodicReport {
 public:
  PeriodicReport(std::chrono::milliseconds period, std::function<void()> report)
      : period_(period), report_(std::move(report)) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // The work still gets done; only a very long one could then look hung.
    }
  }
  PeriodicReport(const PeriodicReport&) = delete;
  PeriodicReport& operator=(const PeriodicReport&) = delete;
  ~PeriodicReport() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wakeup_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!wakeup_.wait_for(lock, period_, [this] { return done_; })) {
      lock.unlock();
      report_();
      lock.lock();
    }
  }

  const std::chrono::milliseconds period_;
  const std::function<void()> report_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

using platform::ServiceState;

TunnelServiceHost::TunnelServiceHost(TunnelServiceDependencies dependencies,
                                     std::chrono::milliseconds progress_period)
    : dependencies_(std::move(dependencies)), progress_period_(progress_period) {}

TunnelServiceHost::~TunnelServiceHost() { StopListener(); }

int TunnelServiceHost::Main(const std::vector<std::string>& arguments, std::wistream& in,
                            std::wostream& out) {
  if (!arguments.empty() && arguments.front() == "--console") {
    ConsoleMode(in, out);
    return 0;
  }
  const std::uint32_t error = dependencies_.service_host.Run(
      kServiceName, [this](platform::ServiceControl& control) { ServiceMain(control); });
  return static_cast<int>(error);
}

void TunnelServiceHost::Report(ServiceState state, bool accepts_stop, std::uint32_t exit_code,
                               std::uint32_t wait_hint_ms) {
  std::lock_guard lock(report_mutex_);
  if (control_ == nullptr) return;
  const bool pending = state == ServiceState::kStartPending || state == ServiceState::kStopPending;
  if (state == ServiceState::kStopPending) {
    stop_reported_ = true;
  } else if (stop_reported_ && state != ServiceState::kStopped) {
    return;  // a stop is under way; the service is not coming up any more
  }
  control_->Report(platform::ServiceStatus{state, accepts_stop, exit_code, wait_hint_ms,
                                           pending ? ++check_point_ : 0});
}

void TunnelServiceHost::ReportStopped() {
  platform::ServiceControl* control = nullptr;
  {
    std::lock_guard lock(report_mutex_);
    control = std::exchange(control_, nullptr);
  }
  // Outside the lock: Wine's service manager holds a stopped report from this thread until a
  // running control handler has returned, and that handler may be waiting for the lock.
  if (control != nullptr) {
    control->Report(platform::ServiceStatus{ServiceState::kStopped, true, 0, 0, 0});
  }
}

void TunnelServiceHost::StartListener() {
  std::lock_guard lock(listener_mutex_);
  if (listener_thread_.joinable()) return;
  listener_ = dependencies_.transport.Listen(dependencies_.endpoint);
  if (!listener_) {
    TunnelLog("CorvaneTunnel: the IPC endpoint could not be set up");
    return;
  }
  server_ =
      std::make_unique<IpcServer>(*listener_, dependencies_.engine(), dependencies_.peer_policy);
  listener_thread_ = std::thread([server = server_.get()] { server->RunIpcServer(); });
}

void TunnelServiceHost::StopListener() {
  // Whoever takes the thread also takes what it runs on, so a second caller (the service's main
  // routine and the destructor may both get here) finds nothing left to stop or destroy.
  std::thread thread;
  std::unique_ptr<IpcServer> server;
  std::unique_ptr<platform::IpcListener> listener;
  {
    std::lock_guard lock(listener_mutex_);
    thread = std::move(listener_thread_);
    server = std::move(server_);
    listener = std::move(listener_);
  }
  if (server) server->RequestStop();
  // The listener never waits for this thread, so the join cannot deadlock: RequestStop ends its
  // wait for the next client, and a client being served has a deadline.
  if (thread.joinable()) thread.join();
}

void TunnelServiceHost::ServiceMain(platform::ServiceControl& control) {
  TunnelLog("CorvaneTunnel service starting");
  {
    // Cleared before the handler can set it: a stop that comes during start-up is kept.
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = false;
  }
  if (!control.RegisterHandler(
          [this](platform::ServiceControlCode code) { ServiceControlHandler(code); })) {
    return;
  }
  {
    std::lock_guard lock(report_mutex_);
    control_ = &control;
    stop_reported_ = false;
    check_point_ = 0;
  }
  Report(ServiceState::kStartPending, false, 0, kStartWaitHintMs);
  {
    // The first start creates the adapter, which installs its driver, and replaying a crashed
    // run's journals may take many commands: seconds either way.
    const PeriodicReport progress(progress_period_, [this] {
      Report(ServiceState::kStartPending, false, 0, kStartWaitHintMs);
    });
    StartUp();
  }
  Report(ServiceState::kRunning, true, 0, 0);
  {
    std::unique_lock lock(stop_mutex_);
    stop_event_.wait(lock, [this] { return stop_requested_; });
  }
  StopWithProgress();
  ReportStopped();
}

void TunnelServiceHost::StartUp() {
  // A refused layout leaves the service running and answering, so that a refused session tells
  // the application why, which a service that failed to start could not. Nothing from it is run
  // or loaded, the adapter's library included.
  std::string refusal = dependencies_.layout_refusal ? dependencies_.layout_refusal() : "";
  if (!refusal.empty()) {
    TunnelLog("CorvaneTunnel: " + refusal);
    dependencies_.engine().RefuseSessions(std::move(refusal));
  } else if (!dependencies_.adapter().EnsurePersistentAdapter()) {
    TunnelLog("CorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
  }
  StartListener();
}

void TunnelServiceHost::StopWithProgress() {
  const PeriodicReport progress(
      progress_period_, [this] { Report(ServiceState::kStopPending, true, 0, kStopWaitHintMs); });

  // No request may start a session once the engine has been stopped.
  StopListener();
  VpnEngine& engine = dependencies_.engine();
  engine.Stop();
  engine.ForceCleanup();
}

void TunnelServiceHost::ServiceControlHandler(platform::ServiceControlCode code) {
  if (code != platform::ServiceControlCode::kStop) return;
  Report(ServiceState::kStopPending, true, 0, kStopWaitHintMs);
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_event_.notify_all();
}

void TunnelServiceHost::ConsoleMode(std::wistream& in, std::wostream& out) {
  TunnelLog("CorvaneTunnel console mode");
  out << L"Corvane tunnel service (console mode)" << std::endl;
  StartListener();
  out << L"Press Enter to stop..." << std::endl;
  in.get();  // a line, or the end of input
  StopListener();
}

}  // namespace corvane::service
