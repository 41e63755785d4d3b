#pragma once

#include <atomic>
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
};

// The tunnel service program: runs under the service control manager or, with --console, until
// Enter is pressed; either way it serves the pipe until it is told to stop.
class TunnelServiceHost {
 public:
  explicit TunnelServiceHost(TunnelServiceDependencies dependencies);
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

  TunnelServiceDependencies dependencies_;

  std::atomic<platform::ServiceControl*> control_{nullptr};
  std::mutex stop_mutex_;
  std::condition_variable stop_event_;
  bool stop_requested_ = false;

  std::mutex listener_mutex_;
  std::unique_ptr<platform::IpcListener> listener_;
  std::unique_ptr<IpcServer> server_;
  std::thread listener_thread_;
};

}  // namespace corvane::service
