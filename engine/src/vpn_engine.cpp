#include "corvane/engine/vpn_engine.h"

#include <utility>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/process_journals.h"
#include "default_sessions.h"

namespace corvane {
namespace {

constexpr const char* kInvalidConfiguration =
    "Invalid VPN configuration. The server config could not be parsed.";
constexpr const char* kProxyUnavailable = "Proxy service is unavailable.";
constexpr const char* kProxyStartFailed =
    "Could not start proxy mode. Ensure xray.exe is in the xray folder next to corvane.exe.";
constexpr const char* kVpnUnavailable = "VPN service is unavailable.";
constexpr const char* kStartingTunMode = "Starting VPN mode with Tun2Socks...";

// Only a sanity check: the sessions read the JSON themselves.
bool LooksLikeConfiguration(const std::string& configuration) {
  const std::size_t first = configuration.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  return configuration[first] == '{' || configuration[first] == '[';
}

bool Fail(const std::string& message, std::string* error) {
  Diagnostic(message);
  if (error != nullptr) *error = message;
  return false;
}

// What an earlier process of ours left on the machine goes before anything else is changed,
// and again before each session.
VpnEngine MakeReplayingEngine(bool restricted_cores) {
  ReplayLeftoverJournals();
  return VpnEngine(MakeDefaultProxySession(restricted_cores),
                   MakeDefaultTunSession(restricted_cores), [] { ReplayLeftoverJournals(); });
}

}  // namespace

VpnEngine& VpnEngine::Instance() {
  static VpnEngine engine = MakeReplayingEngine(false);
  return engine;
}

VpnEngine& VpnEngine::ServiceInstance() {
  static VpnEngine engine = MakeReplayingEngine(true);
  return engine;
}

VpnEngine::VpnEngine(std::unique_ptr<ProxySession> proxy_service,
                     std::unique_ptr<TunSession> vpn_service,
                     std::function<void()> replay_leftovers)
    : replay_leftovers_(std::move(replay_leftovers)),
      proxy_service_(std::move(proxy_service)),
      vpn_service_(std::move(vpn_service)) {
  if (vpn_service_) vpn_service_->SetExitCallback([this] { OnTunSessionEnded(); });
}

VpnEngine::~VpnEngine() {
  {
    // Only a running session is stopped here: the TUN clean-up ends this account's cores of the
    // session's folder, and must not run at the exit of a program that never started a TUN
    // session (a proxy-mode core may run from that folder). A TUN run that is still winding down
    // is stopped by its session's own destruction.
    std::lock_guard lock(control_mutex_);
    if (running_.exchange(false)) StopCurrentSession();
  }
  {
    std::lock_guard lock(callback_mutex_);
    unexpected_exit_callback_.reset();
  }
  vpn_service_.reset();
  proxy_service_.reset();
}

void VpnEngine::StopCurrentSession() {
  if (proxy_mode_.load()) {
    if (proxy_service_) proxy_service_->Stop();
  } else {
    if (vpn_service_) vpn_service_->Stop();
  }
}

void VpnEngine::RefuseSessions(std::string reason) {
  std::lock_guard lock(control_mutex_);
  refusal_ = std::move(reason);
}

bool VpnEngine::Start(const std::string& configuration, bool proxy_only, std::string* error) {
  std::lock_guard lock(control_mutex_);
  // The previous session ends before the new configuration is looked at, so a rejected
  // configuration still leaves nothing running.
  if (running_.exchange(false)) StopCurrentSession();

  if (!refusal_.empty()) return Fail(refusal_, error);
  if (!LooksLikeConfiguration(configuration)) return Fail(kInvalidConfiguration, error);
  if (replay_leftovers_) replay_leftovers_();
  proxy_mode_.store(proxy_only);

  if (proxy_only) {
    if (!proxy_service_) return Fail(kProxyUnavailable, error);
    if (!proxy_service_->Start(configuration)) return Fail(kProxyStartFailed, error);
    running_.store(true);
    return true;
  }

  Diagnostic(kStartingTunMode);
  if (!vpn_service_) return Fail(kVpnUnavailable, error);
  // Set before the run thread exists: a run that fails at once clears it through the relay,
  // possibly before Start returns, and that must be the last word.
  {
    std::lock_guard runs_lock(tun_runs_mutex_);
    ++unended_tun_runs_;
    running_.store(true);
  }
  const std::string failure = vpn_service_->Start(configuration);
  if (!failure.empty()) {
    {
      std::lock_guard runs_lock(tun_runs_mutex_);
      --unended_tun_runs_;
      running_.exchange(false);
    }
    return Fail(failure, error);
  }
  return true;
}

void VpnEngine::Stop() {
  std::lock_guard lock(control_mutex_);
  running_.exchange(false);
  StopCurrentSession();
}

void VpnEngine::ForceCleanup() {
  std::lock_guard lock(control_mutex_);
  running_.exchange(false);
  if (vpn_service_) vpn_service_->ForceStop();
}

void VpnEngine::GetStats(std::uint64_t& uplink, std::uint64_t& downlink) {
  uplink = 0;
  downlink = 0;
  if (proxy_mode_.load()) {
    if (proxy_service_) proxy_service_->GetStats(uplink, downlink);
  } else {
    if (vpn_service_) vpn_service_->GetStats(uplink, downlink);
  }
}

bool VpnEngine::IsRunning() const { return running_.load(); }

bool VpnEngine::IsTunnelReady() {
  if (proxy_mode_.load()) return running_.load();
  return vpn_service_ ? vpn_service_->IsTunnelReady() : false;
}

bool VpnEngine::IsAdapterPresent() {
  if (proxy_mode_.load()) return false;
  return vpn_service_ ? vpn_service_->IsAdapterPresent() : false;
}

std::string VpnEngine::GetCoreVersion() {
  return proxy_service_ ? proxy_service_->GetCoreVersion() : "Unknown";
}

int VpnEngine::GetServerDelay(const std::string& configuration, const std::string& url) {
  return proxy_service_ ? proxy_service_->GetServerDelay(configuration, url) : -1;
}

int VpnEngine::GetConnectedServerDelay(const std::string& url) {
  if (!proxy_mode_.load() || !proxy_service_) return -1;
  return proxy_service_->GetConnectedServerDelay(url);
}

std::uint16_t VpnEngine::ProxySocksPort() {
  if (!proxy_mode_.load() || !running_.load() || !proxy_service_) return 0;
  return proxy_service_->SocksPort();
}

void VpnEngine::SetUnexpectedExitCallback(std::function<void()> callback) {
  auto replacement = callback ? std::make_shared<std::function<void()>>(std::move(callback))
                              : std::shared_ptr<std::function<void()>>();
  std::shared_ptr<std::function<void()>> previous;
  {
    std::lock_guard lock(callback_mutex_);
    previous = std::exchange(unexpected_exit_callback_, std::move(replacement));
  }
  // `previous` is destroyed here, outside the lock (or later, by a relay still running it).
}

void VpnEngine::OnTunSessionEnded() {
  {
    std::lock_guard runs_lock(tun_runs_mutex_);
    if (unended_tun_runs_ > 0) --unended_tun_runs_;
    // A run that ForceCleanup left to finish by itself may end late: inside the next Start, or
    // during a proxy session. `running` then belongs to the session started since.
    if (unended_tun_runs_ == 0 && !proxy_mode_.load()) running_.exchange(false);
  }
  std::shared_ptr<std::function<void()>> callback;
  {
    std::lock_guard lock(callback_mutex_);
    callback = unexpected_exit_callback_;
  }
  if (callback) (*callback)();
}

}  // namespace corvane
