#include "corvane/service/tunnel_service_host.h"

#include "corvane/engine/tunnel_log.h"

namespace corvane::service {

using platform::ServiceState;

TunnelServiceHost::TunnelServiceHost(TunnelServiceDependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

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
  if (platform::ServiceControl* control = control_.load()) {
    control->Report(platform::ServiceStatus{state, accepts_stop, exit_code, wait_hint_ms});
  }
}

void TunnelServiceHost::StartListener() {
  std::lock_guard lock(listener_mutex_);
  if (listener_thread_.joinable()) return;
  listener_ = dependencies_.transport.Listen(dependencies_.endpoint);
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
  if (!control.RegisterHandler(
          [this](platform::ServiceControlCode code) { ServiceControlHandler(code); })) {
    return;
  }
  control_.store(&control);
  Report(ServiceState::kStartPending, false, 0, 3000);
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = false;
  }
  if (!dependencies_.adapter().EnsurePersistentAdapter()) {
    TunnelLog("CorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
  }
  StartListener();
  Report(ServiceState::kRunning, true, 0, 0);
  {
    std::unique_lock lock(stop_mutex_);
    stop_event_.wait(lock, [this] { return stop_requested_; });
  }
  StopListener();
  Report(ServiceState::kStopped, true, 0, 0);
}

void TunnelServiceHost::ServiceControlHandler(platform::ServiceControlCode code) {
  if (code != platform::ServiceControlCode::kStop) return;
  Report(ServiceState::kStopPending, true, 0, 0);
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_event_.notify_all();
  VpnEngine& engine = dependencies_.engine();
  engine.Stop();
  engine.ForceCleanup();
  Report(ServiceState::kStopped, true, 0, 0);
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
