#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "corvane/engine/vpn_engine.h"
#include "corvane/platform/files.h"
#include "corvane/platform/ipc_transport.h"

namespace corvane::service {

// Decides whether a connected peer may be served.
using PeerPolicy = std::function<bool(const platform::IpcPeer&)>;

// Serves a client whose executable lies in `service_directory` (where the application installs
// it; the folder, not its spelling, decides) or that runs as an administrator or as the system
// account.
PeerPolicy TrustedPeerPolicy(platform::FileSystem& files, std::string service_directory);

// The tunnel service's listener: one client at a time, one request and one reply each, every
// request a call on the engine.
class IpcServer {
 public:
  // Time a client has to send its request once accepted, and again to take its reply once it
  // is ready.
  static constexpr std::chrono::milliseconds kClientDeadline{5000};
  // Pauses before the next client after a failure to set up the endpoint, and after a client
  // that was gone before it could be served.
  static constexpr std::chrono::milliseconds kAfterFailure{500};
  static constexpr std::chrono::milliseconds kAfterLostClient{100};

  // `policy` may be empty: the endpoint admits only trusted peers by itself.
  IpcServer(platform::IpcListener& listener, VpnEngine& engine, PeerPolicy policy,
            std::chrono::milliseconds client_deadline = kClientDeadline);

  // The listener loop; returns once RequestStop() has been called.
  void RunIpcServer();
  // Safe from any thread; ends a wait for the next client at once.
  void RequestStop();

  void HandleIpcClient(platform::IpcConnection& connection);
  void DispatchIpcCommand(std::uint32_t command, const std::string& payload, std::string& reply);

 private:
  // Sleeps, unless a stop arrives first. False when stopping.
  bool PauseUnlessStopped(std::chrono::milliseconds pause);
  void Refuse(platform::IpcConnection& connection, const platform::IpcPeer& peer);

  platform::IpcListener& listener_;
  VpnEngine& engine_;
  PeerPolicy policy_;
  std::chrono::milliseconds client_deadline_;

  std::atomic<bool> stop_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_wakeup_;
};

}  // namespace corvane::service
