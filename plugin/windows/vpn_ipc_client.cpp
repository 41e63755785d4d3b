/*
 * Talks to the tunnel service. TunnelServiceClient checks, starts and restarts the installed
 * service through the service manager port, and sends each command as one request and reply
 * exchange over the IPC transport. A process-wide RequestLock admits one exchange at a time, and
 * the time a caller waits for it depends on whether the command changes the session. Each exchange
 * checks that the server is the service before anything is written, then writes the encoded
 * request and reads one block against a single deadline. VpnIpcClient forwards every call to one
 * client, never destroyed, that is built on the default platform.
 */
#include "vpn_ipc_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"

namespace corvane::ipc {
namespace {

using platform::ServiceOpening;
using platform::ServiceState;
using Clock = std::chrono::steady_clock;

// Counts of polls while waiting for running or stopped; each poll pauses poll_interval, so the
// real wait scales with that interval.
constexpr int kStartPolls = 40;
constexpr int kStopPolls = 20;
// A start or stop that keeps reporting progress (the adapter's driver installed on first use, a
// crashed run's changes undone) is waited for beyond kStartPolls, but not for ever.
constexpr int kProgressingPollsAtMost = 240;

// One exchange at a time in the whole process; a waiter gives up after its bound. (A mutex and
// a condition variable rather than std::timed_mutex, whose timed wait the thread sanitizer
// cannot follow.)
class RequestLock {
 public:
  // A function-local static, so every client in the process shares this one lock whatever its
  // endpoint.
  static RequestLock& Instance() {
    static RequestLock lock;
    return lock;
  }
  bool TryAcquireFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns false only when the bound has passed with held_ still
    // true; spurious wakeups are absorbed by the predicate.
    if (!released_.wait_for(lock, bound, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    // Notified after the mutex is released; one waiter is woken because only one of them can take
    // the lock.
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// Releases the request lock on every path out of an exchange.
class HeldRequestLock {
 public:
  HeldRequestLock() = default;
  HeldRequestLock(const HeldRequestLock&) = delete;
  HeldRequestLock& operator=(const HeldRequestLock&) = delete;
  // Releases only when the acquisition succeeded, so a wait that timed out never frees a lock that
  // another exchange holds.
  ~HeldRequestLock() {
    if (held_) RequestLock::Instance().Release();
  }
  bool TryAcquireFor(std::chrono::milliseconds bound) {
    held_ = RequestLock::Instance().TryAcquireFor(bound);
    return held_;
  }

 private:
  bool held_ = false;
};

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// Names a transport failure for the log line; the default branch covers every status not listed.
const char* Describe(BlockStatus status) {
  switch (status) {
    case BlockStatus::kTimeout:
      return "timed out";
    case BlockStatus::kEnd:
      return "connection closed";
    case BlockStatus::kTooLong:
      return "reply too long";
    default:
      return "error";
  }
}

}  // namespace

TunnelServiceClient::TunnelServiceClient(Ports ports, TunnelServiceTiming timing)
    : ports_(std::move(ports)), timing_(timing) {}

// Opens with no rights asked for: installed means the open succeeded, whatever state the service
// is in.
bool TunnelServiceClient::IsServiceInstalled() {
  return ports_.services.Open(ports_.service_name, {}).status == ServiceOpening::Status::kOpened;
}

// nullopt when the service cannot be opened or its query fails, so IsServiceRunning and
// IsServiceStopped are both false then.
std::optional<platform::InstalledServiceStatus> TunnelServiceClient::QueryService() {
  ServiceOpening opened = ports_.services.Open(ports_.service_name, {});
  if (!opened.service) return std::nullopt;
  return opened.service->Query();
}

bool TunnelServiceClient::IsServiceRunning() {
  const auto status = QueryService();
  return status && status->state == ServiceState::kRunning;
}

bool TunnelServiceClient::IsServiceStopped() {
  const auto status = QueryService();
  return status && status->state == ServiceState::kStopped;
}

// Returns as soon as the state is reached or the polls run out, without saying which; the callers
// check the state again afterwards.
void TunnelServiceClient::AwaitState(platform::ManagedService& service, ServiceState state,
                                     int polls) {
  // As Windows' own clients wait for a pending service: while its check point advances, at
  // least its wait hint more.
  std::optional<std::uint32_t> last_check_point;
  const auto interval = std::max<std::int64_t>(1, timing_.poll_interval.count());
  for (int poll = 0; poll < polls; ++poll) {
    const auto status = service.Query();
    if (status && status->state == state) return;
    const bool pending =
        status &&
        ((state == ServiceState::kRunning && status->state == ServiceState::kStartPending) ||
         (state == ServiceState::kStopped && status->state == ServiceState::kStopPending));
    // Extends the bound only when a pending service's check point has risen since the previous
    // pending poll, so the first pending poll only records a baseline.
    if (pending && last_check_point && status->check_point > *last_check_point) {
      // The ceiling of the hint in polls, plus one: with a 100 ms interval and a 3000 ms hint that
      // is 31; at poll 10 of 40 the bound becomes min(max(40, 42), max(40, 240)) = 42, never lower
      // than before and never above 240 unless it started higher.
      const int hint_polls = static_cast<int>((status->wait_hint_ms + interval - 1) / interval) + 1;
      polls = std::min(std::max(polls, poll + 1 + hint_polls),
                       std::max(polls, kProgressingPollsAtMost));
    }
    if (pending) last_check_point = status->check_point;
    ports_.pause(timing_.poll_interval);
  }
}

// Running is checked again after the wait rather than trusting AwaitState, so a wait that ran out
// reports kServiceStartTimedOut.
bool TunnelServiceClient::EnsureServiceRunning(std::string* error) {
  if (!IsServiceInstalled()) {
    SetError(error, kServiceNotInstalled);
    return false;
  }
  if (IsServiceRunning()) return true;
  {
    // This open asks for rights, unlike the plain checks, so a refusal is told apart from a
    // missing manager and logged with its system error.
    ServiceOpening opened = ports_.services.Open(ports_.service_name, {true, true, false});
    if (opened.status == ServiceOpening::Status::kManagerUnavailable) {
      SetError(error, kManagerUnavailable);
      return false;
    }
    if (opened.status == ServiceOpening::Status::kRightsRefused) {
      ports_.log("IPC client: opening the tunnel service to start it was refused (error " +
                 std::to_string(opened.system_error) + ")");
      SetError(error, kServiceStartRefused);
      return false;
    }
    if (!opened.service) {
      SetError(error, kServiceUnavailable);
      return false;
    }
    // Only kFailed ends the attempt; every other start outcome goes on to the wait.
    if (opened.service->Start() == platform::ServiceStartOutcome::kFailed) {
      SetError(error, kServiceStartFailed);
      return false;
    }
    AwaitState(*opened.service, ServiceState::kRunning, kStartPolls);
  }
  if (IsServiceRunning()) return true;
  SetError(error, kServiceStartTimedOut);
  return false;
}

// Has no result: it does nothing when the service cannot be opened, and neither the stop nor the
// start is checked, each wait just running its polls.
void TunnelServiceClient::RestartService() {
  ServiceOpening opened = ports_.services.Open(ports_.service_name, {true, true, true});
  if (opened.status == ServiceOpening::Status::kRightsRefused) {
    ports_.log(
        "IPC client restart skipped: this user may not stop and start the tunnel service "
        "(error " +
        std::to_string(opened.system_error) + ")");
  }
  if (!opened.service) return;
  opened.service->SendStop();
  AwaitState(*opened.service, ServiceState::kStopped, kStopPolls);
  opened.service->Start();
  AwaitState(*opened.service, ServiceState::kRunning, kStartPolls);
}

bool TunnelServiceClient::IsTrustedServer(const platform::IpcPeer& server) {
  // A socket file only its owner may open admits the service's own user or root, nobody else.
  if (ports_.transport.EndpointRestrictsPeers()) return server.privileged || server.same_user;
  // Anyone may serve under the pipe's name while the service does not: only the process the
  // service manager runs as the tunnel service is the service.
  if (server.process_id == 0) return false;
  const auto status = QueryService();
  // The peer must be the very process the service manager reports for the service; a failed query
  // refuses as well.
  return status && status->process_id == server.process_id;
}

// The request lock is held through connect, verification and the exchange. A session request waits
// for it up to pipe_wait plus session_exchange, long enough for another session exchange's connect
// and exchange to end, while a moment request waits only query_lock_wait.
TunnelServiceClient::RequestOutcome TunnelServiceClient::Request(Command command,
                                                                 std::string_view payload,
                                                                 Patience patience,
                                                                 std::string* reply,
                                                                 std::string* error) {
  const auto code = static_cast<std::uint32_t>(command);
  const std::string name(CommandLogName(code));
  const std::string prefix = "IPC client " + name;
  const bool session = patience == Patience::kSession;
  const std::chrono::milliseconds exchange_bound =
      session ? timing_.session_exchange : timing_.exchange;

  HeldRequestLock lock;
  const std::chrono::milliseconds lock_wait =
      session ? timing_.pipe_wait + timing_.session_exchange : timing_.query_lock_wait;
  if (!lock.TryAcquireFor(lock_wait)) {
    ports_.log(prefix + " gave up: another request still holds the pipe");
    SetError(error, kServiceNotResponding);
    return RequestOutcome::kBusy;
  }

  // The start request's payload is logged by size only, as it carries the user's server
  // credentials.
  ports_.log(command == Command::start
                 ? "IPC client start request (payload bytes=" + std::to_string(payload.size()) + ")"
                 : prefix + " request");

  // A stopped service has no pipe and gets none until somebody starts it: only a service on its
  // way up, or one that runs, is waited for.
  platform::ConnectResult connected = ports_.transport.Connect(
      ports_.endpoint, timing_.pipe_wait,
      [this] { return ServiceMayServe(ports_.services, ports_.service_name); });
  // Three failures are told apart: no server at all is kServiceAbsent, a pipe wait that ran out is
  // kNoInstance, and anything else is kConnectFailed with the system error in the message.
  if (!connected.connection) {
    const std::string number = std::to_string(connected.system_error);
    if (connected.server_absent) {
      ports_.log(prefix + " not sent: the tunnel service is not running (error " + number + ")");
      SetError(error, kServiceNotResponding);
      return RequestOutcome::kServiceAbsent;
    }
    if (connected.timed_out) {
      ports_.log(prefix + " WaitNamedPipe failed: " + number);
      SetError(error, kServiceNotResponding);
      return RequestOutcome::kNoInstance;
    }
    ports_.log(prefix + " CreateFile failed: " + number);
    SetError(error, "Cannot connect to Corvane tunnel service (error " + number + ").");
    return RequestOutcome::kConnectFailed;
  }
  // Nothing, not even the command, goes to a server that is not the service: a start request
  // carries the user's server credentials.
  const platform::IpcPeer server = connected.connection->Peer();
  if (!IsTrustedServer(server)) {
    ports_.log(prefix + " refused: server process " + std::to_string(server.process_id) +
               " is not the tunnel service");
    SetError(error, kServiceNotVerified);
    return RequestOutcome::kNotVerified;
  }

  // One deadline covers both writing and reading, so a slow write leaves less time for the reply.
  const platform::Deadline deadline = Clock::now() + exchange_bound;
  std::string received;
  BlockStatus status = WriteAll(*connected.connection, EncodeRequest(code, payload), deadline);
  if (status == BlockStatus::kOk) status = ReadBlock(*connected.connection, received, deadline);
  // The connection is dropped before the reply is classified, so the pipe is let go before the
  // logging and parsing.
  connected.connection.reset();
  if (status != BlockStatus::kOk) {
    ports_.log(prefix + " transport failed: " + Describe(status));
    SetError(error, kTransportFailed);
    return RequestOutcome::kTransportFailed;
  }
  // Only an explicit rejection fails here; every other reply kind returns kReplied, and each
  // caller judges whether the reply is kOk.
  const ClassifiedReply classified = ClassifyReply(received);
  if (classified.kind == ReplyKind::kRejected) {
    ports_.log(prefix + " rejected: " + classified.message);
    SetError(error, classified.message);
    return RequestOutcome::kRejected;
  }
  if (reply != nullptr) *reply = std::move(received);
  ports_.log(prefix + " ok");
  return RequestOutcome::kReplied;
}

// Start and stop get session patience; ping and status get moment patience, so a status poll never
// waits long behind a session exchange.
bool TunnelServiceClient::SendRequest(Command command, std::string_view payload, std::string* reply,
                                      std::string* error) {
  const bool changes_state = command == Command::start || command == Command::stop;
  return Request(command, payload, changes_state ? Patience::kSession : Patience::kMoment, reply,
                 error) == RequestOutcome::kReplied;
}

// Unlike Ping, it waits with session patience behind an exchange in progress, and it reports busy
// separately so StartWithEnsure can tell a held lock from a dead pipe.
bool TunnelServiceClient::PingBeforeStart(bool& busy, std::string* error) {
  std::string reply;
  const RequestOutcome outcome = Request(Command::ping, {}, Patience::kSession, &reply, error);
  busy = outcome == RequestOutcome::kBusy;
  return outcome == RequestOutcome::kReplied && ClassifyReply(reply).kind == ReplyKind::kOk;
}

bool TunnelServiceClient::Ping(std::string* error) {
  std::string reply;
  return SendRequest(Command::ping, {}, &reply, error) &&
         ClassifyReply(reply).kind == ReplyKind::kOk;
}

bool TunnelServiceClient::Stop(std::string* error) {
  std::string reply;
  return SendRequest(Command::stop, {}, &reply, error) &&
         ClassifyReply(reply).kind == ReplyKind::kOk;
}

bool TunnelServiceClient::Start(const std::string& configuration, bool proxy_only,
                                std::string* error) {
  std::string reply;
  return SendRequest(Command::start, EncodeStartPayload(proxy_only, configuration), &reply,
                     error) &&
         ClassifyReply(reply).kind == ReplyKind::kOk;
}

// The payload is written only after parsing succeeds, so a failed call leaves the caller's payload
// untouched.
bool TunnelServiceClient::QueryStatus(StatusPayload* payload, std::string* error) {
  std::string reply;
  if (!SendRequest(Command::status, {}, &reply, error)) return false;
  StatusPayload parsed;
  std::string parse_error;
  if (!ParseStatusResponse(reply, parsed, parse_error)) {
    SetError(error, std::move(parse_error));
    return false;
  }
  if (payload != nullptr) *payload = parsed;
  return true;
}

bool TunnelServiceClient::StartWithEnsure(const std::string& configuration, bool proxy_only,
                                          std::string* error) {
  std::string local_error;
  // Points error at a local string when the caller passed none, so the log lines below can always
  // read *error.
  if (error == nullptr) error = &local_error;
  if (!IsServiceInstalled()) {
    *error = kServiceNotInstalled;
    ports_.log("IPC client start blocked: tunnel service not installed");
    return false;
  }
  if (IsServiceRunning()) {
    std::string ping_error;
    bool busy = false;
    const bool answered = PingBeforeStart(busy, &ping_error);
    if (busy) {
      // Another exchange of this process still holds the pipe. Restarting the service would
      // cut that exchange off and throw away a service that works.
      ports_.log("IPC client start: the pipe is still busy with another request; not restarting");
      *error = ping_error;
      return false;
    }
    if (!answered) {
      ports_.log("IPC client start: service running but pipe dead, restarting: " + ping_error);
      RestartService();
      if (!EnsureServiceRunning(error)) return false;
    }
  } else {
    ports_.log("IPC client start: tunnel service stopped, starting service");
    if (!EnsureServiceRunning(error)) return false;
  }
  // A failed start is retried once, after ensuring again that the service runs; the second failure
  // is final.
  if (Start(configuration, proxy_only, error)) return true;
  ports_.log("IPC client start failed, retrying once: " + *error);
  if (!EnsureServiceRunning(error)) return false;
  return Start(configuration, proxy_only, error);
}

TunnelServiceClient& VpnIpcClient::Client() {
  // Never destroyed: workers may still use it while the process's statics go.
  static TunnelServiceClient* const client = [] {
    platform::Platform& system = platform::DefaultPlatform();
    // The ports are the default platform's IPC transport, its default endpoint and its service
    // manager, with TunnelLog for log lines and a real sleep for pauses; the timing is the
    // constructor's default.
    return new TunnelServiceClient(
        {system.ipc, system.ipc.DefaultEndpoint(), system.services,
         [](std::string_view line) { TunnelLog(line); },
         [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }});
  }();
  return *client;
}

// Each of these static calls forwards to the one shared client.
bool VpnIpcClient::IsServiceInstalled() { return Client().IsServiceInstalled(); }
bool VpnIpcClient::IsServiceRunning() { return Client().IsServiceRunning(); }
bool VpnIpcClient::EnsureServiceRunning(std::string* error) {
  return Client().EnsureServiceRunning(error);
}
bool VpnIpcClient::Ping(std::string* error) { return Client().Ping(error); }
bool VpnIpcClient::QueryStatus(StatusPayload* payload, std::string* error) {
  return Client().QueryStatus(payload, error);
}
bool VpnIpcClient::Start(const std::string& configuration, bool proxy_only, std::string* error) {
  return Client().Start(configuration, proxy_only, error);
}
bool VpnIpcClient::StartWithEnsure(const std::string& configuration, bool proxy_only,
                                   std::string* error) {
  return Client().StartWithEnsure(configuration, proxy_only, error);
}
bool VpnIpcClient::Stop(std::string* error) { return Client().Stop(error); }

}  // namespace corvane::ipc
