#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/ipc_transport.h"
#include "corvane/platform/service_manager.h"
#include "corvane/service/ipc_protocol.h"

// The plugin's side of the tunnel service: whether CorvaneTunnel is installed and running,
// starting or restarting it, and the request-reply exchanges over its pipe.
namespace corvane::ipc {

inline constexpr char kTunnelServiceName[] = "CorvaneTunnel";

// How long each step may take. Every exchange is bounded: a service that accepts a connection
// and never answers must not hold the caller (or the request lock) for good.
struct TunnelServiceTiming {
  // For a listening instance of the pipe, while the service manager reports the service
  // starting or running; a pipe of a service that is neither is not waited for.
  std::chrono::milliseconds pipe_wait{10'000};
  // From the connection to the end of the reply: ping and status, and start and stop, which
  // wait for the service's own work on the session (a stop of nothing at all took over 5 s
  // in the service under Wine).
  std::chrono::milliseconds exchange{5'000};
  std::chrono::milliseconds session_exchange{30'000};
  // Between two polls of the service's state.
  std::chrono::milliseconds poll_interval{250};
  // How long a ping or status request waits for the request lock. The status poll and
  // "getVpnTunnelState" (on the platform thread) ask for a moment's reading: behind a start
  // that may hold the lock for pipe_wait + session_exchange they give up instead. A start or stop,
  // and the ping that opens a connect, wait as long as any holder can hold the lock, so a user's
  // stop is never dropped because a start was still under way, and a connect never takes a
  // service that is busy for a dead one.
  std::chrono::milliseconds query_lock_wait{5'000};
};

// Error texts.
inline constexpr char kServiceNotInstalled[] =
    "Corvane tunnel service is not installed. Reinstall Corvane.";
inline constexpr char kManagerUnavailable[] = "Cannot open Service Control Manager.";
inline constexpr char kServiceUnavailable[] = "Cannot open Corvane tunnel service.";
// A service installed with Windows' default access list, which lets ordinary users only query it.
inline constexpr char kServiceStartRefused[] =
    "Cannot open Corvane tunnel service. Windows refuses this user the right to start it "
    "(SERVICE_START): an administrator must reinstall it (CorvaneTunnel --uninstall, then "
    "CorvaneTunnel --install) so that signed-in users may start it.";
inline constexpr char kServiceStartFailed[] = "Failed to start Corvane tunnel service.";
inline constexpr char kServiceStartTimedOut[] = "Corvane tunnel service did not start in time.";
inline constexpr char kServiceNotResponding[] = "Corvane tunnel service is not responding.";
inline constexpr char kTransportFailed[] = "Tunnel service IPC failed.";
inline constexpr char kServiceNotVerified[] = "Corvane tunnel service could not be verified.";

// The client on given ports. It keeps nothing between calls; the request lock, which makes the
// pipe exchanges of the process strictly sequential, is shared by every instance. Every error
// text pointer may be null; text is written only on the failures that name one.
class TunnelServiceClient {
 public:
  struct Ports {
    platform::IpcTransport& transport;
    std::string endpoint;
    platform::ServiceManager& services;
    std::function<void(std::string_view)> log;
    // The pause between two polls of the service's state.
    std::function<void(std::chrono::milliseconds)> pause;
    // Tests install a service of their own under another name.
    std::string service_name = kTunnelServiceName;
  };

  explicit TunnelServiceClient(Ports ports, TunnelServiceTiming timing = {});

  bool IsServiceInstalled();
  bool IsServiceRunning();
  // Only when the service manager reports it stopped; not when it cannot be asked.
  bool IsServiceStopped();
  bool EnsureServiceRunning(std::string* error);
  bool Ping(std::string* error);
  bool QueryStatus(StatusPayload* payload, std::string* error);
  bool Start(const std::string& configuration, bool proxy_only, std::string* error);
  // Makes sure the service runs and answers (restarting it when its pipe is dead), then starts;
  // one retry after a failed start, whatever its cause.
  bool StartWithEnsure(const std::string& configuration, bool proxy_only, std::string* error);
  bool Stop(std::string* error);

 private:
  // How long a request waits for the request lock and for its reply: a moment's reading, or as
  // long as a start or stop may take.
  enum class Patience { kMoment, kSession };
  enum class RequestOutcome {
    kReplied,
    kRejected,  // the service's "ERR:"
    // The request lock was not free within the bound: another exchange of this process still
    // runs. The pipe is busy, not dead.
    kBusy,
    // No pipe, and the service is neither starting nor running.
    kServiceAbsent,
    kNoInstance,  // no free instance within pipe_wait
    kConnectFailed,
    kNotVerified,
    kTransportFailed,
  };
  RequestOutcome Request(Command command, std::string_view payload, Patience patience,
                         std::string* reply, std::string* error);
  // A request with the patience its command calls for; true only for a reply that is not a
  // rejection.
  bool SendRequest(Command command, std::string_view payload, std::string* reply,
                   std::string* error);
  // The ping before a connect's start: waits as the start does. True when the service answered
  // "OK"; `busy` tells a ping that never got the request lock from one that found the pipe dead.
  bool PingBeforeStart(bool& busy, std::string* error);
  // The stop control, the wait for the stop, the start and the wait for it; skipped when the
  // service cannot be opened for it.
  void RestartService();
  // Polls up to `polls` times until the service is in `state`, pausing after each miss; longer
  // (within a bound) while the state on the way to it is pending and its check point advances.
  void AwaitState(platform::ManagedService& service, platform::ServiceState state, int polls);
  std::optional<platform::InstalledServiceStatus> QueryService();
  // Whether the server at the other end is the tunnel service itself.
  bool IsTrustedServer(const platform::IpcPeer& server);

  Ports ports_;
  const TunnelServiceTiming timing_;
};

// The process's client on the default platform. Every operation is static.
class VpnIpcClient {
 public:
  static bool IsServiceInstalled();
  static bool IsServiceRunning();
  static bool EnsureServiceRunning(std::string* error);
  static bool Ping(std::string* error);
  static bool QueryStatus(StatusPayload* payload, std::string* error);
  static bool Start(const std::string& configuration, bool proxy_only, std::string* error);
  static bool StartWithEnsure(const std::string& configuration, bool proxy_only,
                              std::string* error);
  static bool Stop(std::string* error);

  // The client all of the above use.
  static TunnelServiceClient& Client();
};

}  // namespace corvane::ipc
