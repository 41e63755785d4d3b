#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/engine/session_interfaces.h"

namespace corvane {

// The one process-wide entry point: owns the proxy-mode and the TUN-mode session, remembers
// which one the last accepted start chose and forwards every request to it. A session that is
// not available (null) is answered for as absent.
class VpnEngine {
 public:
  // The process-wide engine of a program whose cores run with its own rights (the plugin, the
  // support tool).
  static VpnEngine& Instance();
  // The tunnel service's engine: it runs cores as the service's account on configurations any
  // pipe client may send, so they run with restricted rights. A process uses one of the two.
  static VpnEngine& ServiceInstance();

  // `replay_leftovers`, when given, runs before each session starts: it undoes what a process
  // that ended without its clean-up left behind.
  VpnEngine(std::unique_ptr<ProxySession> proxy_service, std::unique_ptr<TunSession> vpn_service,
            std::function<void()> replay_leftovers = {});
  ~VpnEngine();
  VpnEngine(const VpnEngine&) = delete;
  VpnEngine& operator=(const VpnEngine&) = delete;

  bool Start(const std::string& configuration, bool proxy_only, std::string* error = nullptr);
  // Every later start fails with `reason` (and ends what runs, as any start does): the tunnel
  // service found what it would run with the system's rights open to ordinary users.
  void RefuseSessions(std::string reason);
  void Stop();
  void ForceCleanup();
  void GetStats(std::uint64_t& uplink, std::uint64_t& downlink);
  bool IsRunning() const;
  bool IsTunnelReady();
  bool IsAdapterPresent();
  std::string GetCoreVersion();
  int GetServerDelay(const std::string& configuration, const std::string& url);
  int GetConnectedServerDelay(const std::string& url);
  // The SOCKS port a running proxy-mode session pointed the system proxy at; 0 in TUN mode,
  // without a session, or while the session does not know its port yet.
  std::uint16_t ProxySocksPort();
  void SetUnexpectedExitCallback(std::function<void()> callback);

 private:
  void StopCurrentSession();  // with control_mutex_ held
  void OnTunSessionEnded();

  // Start, Stop and ForceCleanup reach the sessions one at a time. The exit relay never takes
  // this lock: it runs on the TUN session's thread, which a stop may be joining.
  std::mutex control_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> proxy_mode_{false};

  // TUN run threads launched whose end has not been relayed yet: only the end of the last one
  // clears `running`. The lock is never held across a session call, so the relay, which takes
  // it on the run thread, never waits for a Start or a Stop that is joining that thread.
  std::mutex tun_runs_mutex_;
  int unended_tun_runs_ = 0;

  const std::function<void()> replay_leftovers_;

  std::string refusal_;  // guarded by control_mutex_

  std::mutex callback_mutex_;
  std::shared_ptr<std::function<void()>> unexpected_exit_callback_;

  // Declared in this order so that the TUN session is destroyed before the proxy session.
  std::unique_ptr<ProxySession> proxy_service_;
  std::unique_ptr<TunSession> vpn_service_;
};

}  // namespace corvane
