// The tunnel service client on a scripted service manager and a scripted pipe: the recovery and
// retry sequences of StartWithEnsure, the replies of every request, the check of the server's
// identity before anything is sent; and on the real transport, exchanges with a server that
// accepts and never answers.
#include "vpn_ipc_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection_route.h"
#include "connection_workers.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "ipc_test_endpoint.h"
#include "plugin_state.h"
#include "scripted_service_manager.h"
#include "this_process.h"
#include "user_proxy.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
using platform::IoResult;
using platform::ServiceState;
using testing::ScriptedServiceManager;

struct Request {
  std::uint32_t command = 0;
  std::string payload;
};

// A pipe served by the scripted service: it has a listening instance while the service runs
// (unless the test kills the pipe), and answers each request with the next scripted reply for
// its command, "OK" when none is left.
class ScriptedPipe final : public platform::IpcTransport {
 public:
  explicit ScriptedPipe(ScriptedServiceManager& services) : services_(services) {}

  std::mutex mutex;
  bool restrict_peers = false;
  platform::IpcPeer server;  // process_id 0: the service's own process
  // The server's process id reads as 0 (as the system may report it), not the service's.
  bool server_id_reads_zero = false;
  std::vector<std::pair<std::uint32_t, std::string>> replies;
  std::vector<Request> requests;
  // Bytes that reached the server, sent as a whole or not.
  std::size_t bytes_received = 0;

  // The service runs but its pipe is dead until the service is next stopped: a restarted
  // service serves it again.
  void KillPipe() {
    std::lock_guard<std::mutex> lock(mutex);
    dead_until_stop_controls_ = services_.stop_controls() + 1;
  }

  void Reply(Command command, std::string reply) {
    std::lock_guard<std::mutex> lock(mutex);
    replies.emplace_back(static_cast<std::uint32_t>(command), std::move(reply));
  }
  std::vector<std::uint32_t> Commands() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint32_t> commands;
    for (const Request& request : requests) commands.push_back(request.command);
    return commands;
  }

  std::unique_ptr<platform::IpcListener> Listen(const std::string&) override { return nullptr; }
  using platform::IpcTransport::Connect;
  platform::ConnectResult Connect(const std::string&, std::chrono::milliseconds timeout,
                                  const platform::ServerMayAppear& server_may_appear) override;
  std::string DefaultEndpoint() override { return "scripted"; }
  bool EndpointRestrictsPeers() override { return restrict_peers; }

  // The reply to a whole request.
  std::string Serve(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    Request request;
    std::memcpy(&request.command, bytes.data(), 4);
    request.payload = bytes.substr(8);
    requests.push_back(request);
    std::string reply = "OK";
    const auto scripted = std::find_if(replies.begin(), replies.end(), [&](const auto& entry) {
      return entry.first == request.command;
    });
    if (scripted != replies.end()) {
      reply = scripted->second;
      replies.erase(scripted);
    }
    return EncodeLength(static_cast<std::uint32_t>(reply.size())) + reply;
  }

  ScriptedServiceManager& services_;
  int dead_until_stop_controls_ = 0;
};

class ScriptedConnection final : public platform::IpcConnection {
 public:
  ScriptedConnection(ScriptedPipe& pipe, platform::IpcPeer server) : pipe_(pipe), server_(server) {}
  IoResult Read(std::span<char> buffer, platform::Deadline) override {
    if (!answered_) {
      reply_ = pipe_.Serve(request_);
      answered_ = true;
    }
    if (reply_.empty()) return {IoResult::Status::kEnd, 0};
    const std::size_t size = std::min(buffer.size(), reply_.size());
    std::memcpy(buffer.data(), reply_.data(), size);
    reply_.erase(0, size);
    return {IoResult::Status::kDone, size};
  }
  IoResult Write(std::span<const char> data, platform::Deadline) override {
    request_.append(data.data(), data.size());
    std::lock_guard<std::mutex> lock(pipe_.mutex);
    pipe_.bytes_received += data.size();
    return {IoResult::Status::kDone, data.size()};
  }
  bool Flush(platform::Deadline) override { return true; }
  platform::IpcPeer Peer() override { return server_; }

 private:
  ScriptedPipe& pipe_;
  const platform::IpcPeer server_;
  std::string request_;
  std::string reply_;
  bool answered_ = false;
};

// As a named pipe behaves: with no instance at all the client looks again every 20 ms until its
// time-out, unless the caller's check says no server is coming; asking that check is what lets
// a starting service come up meanwhile.
platform::ConnectResult ScriptedPipe::Connect(const std::string&, std::chrono::milliseconds timeout,
                                              const platform::ServerMayAppear& server_may_appear) {
  platform::ConnectResult result;
  const auto attempts = std::max<std::int64_t>(1, timeout.count() / 20);
  for (std::int64_t attempt = 0;; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (services_.state() == ServiceState::kRunning &&
          services_.stop_controls() >= dead_until_stop_controls_) {
        break;
      }
    }
    if (server_may_appear && !server_may_appear()) {
      result.server_absent = true;
      result.system_error = 2;
      return result;
    }
    if (attempt + 1 >= attempts) {
      result.timed_out = true;
      result.system_error = 121;
      return result;
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  platform::IpcPeer peer = server;
  if (peer.process_id == 0 && !server_id_reads_zero) {
    const auto status = services_.Open(kTunnelServiceName, {})
                            .service->Query();  // the service's process, as the system reports
    peer.process_id = status ? status->process_id : 0;
  }
  result.connection = std::make_unique<ScriptedConnection>(*this, peer);
  return result;
}

// The client on the scripted ports, with every pause and log line recorded.
struct Harness {
  explicit Harness(ScriptedServiceManager::Script script,
                   TunnelServiceTiming timing = TunnelServiceTiming{})
      : services(script),
        pipe(services),
        client({pipe, "scripted", services,
                [this](std::string_view line) {
                  std::lock_guard<std::mutex> lock(log_mutex);
                  log.emplace_back(line);
                },
                [this](std::chrono::milliseconds pause) {
                  std::lock_guard<std::mutex> lock(log_mutex);
                  pauses.push_back(pause);
                }},
               timing) {}

  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  ScriptedServiceManager services;
  ScriptedPipe pipe;
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::vector<std::chrono::milliseconds> pauses;
  TunnelServiceClient client;
};

constexpr auto kPing = static_cast<std::uint32_t>(Command::ping);
constexpr auto kStart = static_cast<std::uint32_t>(Command::start);

ScriptedServiceManager::Script Running() {
  ScriptedServiceManager::Script script;
  script.state = ServiceState::kRunning;
  return script;
}

ScriptedServiceManager::Script Stopped(int queries_until_running = 3) {
  ScriptedServiceManager::Script script;
  script.state = ServiceState::kStopped;
  script.queries_until_running = queries_until_running;
  return script;
}

struct StartCase {
  const char* name;
  ScriptedServiceManager::Script script;
  bool pipe_dead;
  std::vector<std::string> start_replies;
  bool expected;
  std::string expected_error;
  std::vector<std::uint32_t> expected_requests;
  int expected_service_starts;
  int expected_stop_controls;
  std::string expected_log;  // one line that must be there
};

void PrintTo(const StartCase& scenario, std::ostream* out) { *out << scenario.name; }

std::vector<StartCase> StartCases() {
  ScriptedServiceManager::Script not_installed;
  not_installed.installed = false;
  ScriptedServiceManager::Script start_fails = Stopped();
  start_fails.start_fails = true;
  ScriptedServiceManager::Script no_control = Stopped();
  no_control.control_granted = false;
  ScriptedServiceManager::Script no_control_running = Running();
  no_control_running.control_granted = false;
  return {
      {"NotInstalled",
       not_installed,
       false,
       {},
       false,
       kServiceNotInstalled,
       {},
       0,
       0,
       "IPC client start blocked: tunnel service not installed"},
      {"RunningAndAnswering",
       Running(),
       false,
       {},
       true,
       "",
       {kPing, kStart},
       0,
       0,
       "IPC client start ok"},
      {"StoppedIsStartedThenAsked",
       Stopped(3),
       false,
       {},
       true,
       "",
       {kStart},
       1,
       0,
       "IPC client start: tunnel service stopped, starting service"},
      {"RunningWithDeadPipeIsRestarted",
       Running(),
       true,
       {},
       true,
       "",
       {kStart},
       1,
       1,
       "IPC client start: service running but pipe dead, restarting: " +
           std::string(kServiceNotResponding)},
      {"RejectedTwiceGivesTheSecondMessage",
       Running(),
       false,
       {"ERR:first", "ERR:second"},
       false,
       "second",
       {kPing, kStart, kStart},
       0,
       0,
       "IPC client start failed, retrying once: first"},
      {"RejectedOnceThenStarted",
       Running(),
       false,
       {"ERR:busy"},
       true,
       "",
       {kPing, kStart, kStart},
       0,
       0,
       "IPC client start failed, retrying once: busy"},
      {"StartOfTheServiceFails",
       start_fails,
       false,
       {},
       false,
       kServiceStartFailed,
       {},
       1,
       0,
       "IPC client start: tunnel service stopped, starting service"},
      {"ServiceNeverRuns",
       Stopped(-1),
       false,
       {},
       false,
       kServiceStartTimedOut,
       {},
       1,
       0,
       "IPC client start: tunnel service stopped, starting service"},
      // Windows' default access list, as an ordinary user meets it after a boot: the start is
      // refused with a message that names the missing right, and nothing waits for the service.
      {"ServiceCannotBeOpenedForStart",
       no_control,
       false,
       {},
       false,
       kServiceStartRefused,
       {},
       0,
       0,
       "IPC client: opening the tunnel service to start it was refused (error 5)"},
      {"RunningWithDeadPipeCannotBeRestartedWithoutTheRights",
       no_control_running,
       true,
       {},
       false,
       kServiceNotResponding,
       {},
       0,
       0,
       "IPC client restart skipped: this user may not stop and start the tunnel service (error "
       "5)"},
  };
}

class StartWithEnsureTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartWithEnsureTest, FollowsTheRecoverySequence) {
  const StartCase& scenario = GetParam();
  Harness harness(scenario.script);
  if (scenario.pipe_dead) harness.pipe.KillPipe();
  for (const std::string& reply : scenario.start_replies) harness.pipe.Reply(Command::start, reply);

  std::string error = "untouched";
  const bool started = harness.client.StartWithEnsure("{\"config\": 1}", false, &error);

  EXPECT_EQ(started, scenario.expected);
  if (!scenario.expected) {
    EXPECT_EQ(error, scenario.expected_error);
  }
  EXPECT_EQ(harness.pipe.Commands(), scenario.expected_requests);
  EXPECT_EQ(harness.services.starts(), scenario.expected_service_starts);
  EXPECT_EQ(harness.services.stop_controls(), scenario.expected_stop_controls);
  EXPECT_TRUE(harness.Logged(scenario.expected_log)) << scenario.expected_log;
  for (const auto pause : harness.pauses) EXPECT_EQ(pause, 250ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartWithEnsureTest, ::testing::ValuesIn(StartCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The service's route as the plugin takes it, on the client of the scripted ports.
// Its end is announced, so that a test outlives the worker that uses it.
class ScriptedServiceRoute final : public plugin::ConnectionRoute {
 public:
  ScriptedServiceRoute(TunnelServiceClient& client, std::shared_ptr<std::promise<void>> ended)
      : client_(client), ended_(std::move(ended)) {}
  ~ScriptedServiceRoute() override { ended_->set_value(); }
  bool NeedsElevation() const override { return false; }
  bool Start(const std::string& configuration, bool proxy_only, std::string& error) override {
    return client_.StartWithEnsure(configuration, proxy_only, &error);
  }
  void Stop() override { client_.Stop(nullptr); }
  void Disconnect() override { Stop(); }

 private:
  TunnelServiceClient& client_;
  const std::shared_ptr<std::promise<void>> ended_;
};

// The method call's answer, once there is one.
class AnswerPromise final : public plugin::PluginState::Result {
 public:
  std::future<std::string> Answer() { return answer_.get_future(); }

 protected:
  void SuccessInternal(const flutter::EncodableValue*) override { answer_.set_value("success"); }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const flutter::EncodableValue*) override {
    answer_.set_value(code + ": " + message);
  }
  void NotImplementedInternal() override { answer_.set_value("not implemented"); }

 private:
  std::promise<std::string> answer_;
};

TEST(VpnIpcClient, AConnectRefusedTheStartRightIsAnsweredStartFailedAtOnce) {
  // Windows' default access list: an ordinary user may query the stopped service, not start it.
  ScriptedServiceManager::Script defaults = Stopped();
  defaults.control_granted = false;
  Harness harness(defaults);
  auto route_ended = std::make_shared<std::promise<void>>();
  std::future<void> worker_done = route_ended->get_future();
  auto state = std::make_shared<plugin::PluginState>(
      plugin::PluginState::Connections{
          [&harness, route_ended]() -> std::unique_ptr<plugin::ConnectionRoute> {
            return std::make_unique<ScriptedServiceRoute>(harness.client, route_ended);
          },
          [] { return false; }},
      [] { return plugin::ConnectionReading{}; }, [] { return std::int64_t{0}; });
  auto result = std::make_shared<AnswerPromise>();
  std::future<std::string> answer = result->Answer();
  plugin::StartConnectWorker(state, "{\"config\": 1}", false, result);
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the connect was never answered";
  ASSERT_EQ(worker_done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::string("START_FAILED: ") + kServiceStartRefused);
  EXPECT_NE(std::string(kServiceStartRefused).find("SERVICE_START"), std::string::npos);
  // Refused before any start: nothing was waited for, nothing reached the pipe.
  EXPECT_EQ(harness.services.starts(), 0);
  EXPECT_TRUE(harness.pauses.empty());
  EXPECT_TRUE(harness.pipe.Commands().empty());
  state->Retire();
  state->ReleaseListenerAndTasks();
}

// The tunnel service's route on the scripted client and a recording system proxy, handed to the
// workers through a wrapper that counts the routes alive, so that a test outlives every worker
// that uses it.
class ServiceRouteFixture {
 public:
  explicit ServiceRouteFixture(std::function<void(std::chrono::milliseconds)> pause)
      : harness(Running()), user_proxy(system_proxy), pause_(std::move(pause)) {
    state = std::make_shared<plugin::PluginState>(
        plugin::PluginState::Connections{[this] { return Route(); }, [] { return false; }},
        [] { return plugin::ConnectionReading{}; }, [] { return std::int64_t{0}; });
  }
  ~ServiceRouteFixture() {
    state->Retire();
    state->ReleaseListenerAndTasks();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [this] { return routes_ == 0; });
  }
  std::vector<std::string> journal_replays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replays_;
  }

  Harness harness;
  platform::RecordingSystemProxy system_proxy;
  plugin::UserProxySetting user_proxy;
  std::shared_ptr<plugin::PluginState> state;

 private:
  class Counted final : public plugin::ConnectionRoute {
   public:
    Counted(ServiceRouteFixture& owner, std::unique_ptr<plugin::ConnectionRoute> route)
        : owner_(owner), route_(std::move(route)) {}
    ~Counted() override {
      route_.reset();
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      --owner_.routes_;
      owner_.changed_.notify_all();
    }
    bool NeedsElevation() const override { return route_->NeedsElevation(); }
    bool Start(const std::string& configuration, bool proxy_only, std::string& error) override {
      return route_->Start(configuration, proxy_only, error);
    }
    void Stop() override { route_->Stop(); }
    void Disconnect() override { route_->Disconnect(); }

   private:
    ServiceRouteFixture& owner_;
    std::unique_ptr<plugin::ConnectionRoute> route_;
  };

  std::unique_ptr<plugin::ConnectionRoute> Route() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++routes_;
    }
    return std::make_unique<Counted>(
        *this, plugin::TunnelServiceRoute({harness.client, user_proxy,
                                           [this] {
                                             std::lock_guard<std::mutex> lock(mutex_);
                                             replays_.push_back("replay");
                                           },
                                           pause_}));
  }

  const std::function<void(std::chrono::milliseconds)> pause_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int routes_ = 0;
  std::vector<std::string> replays_;
};

// A disconnect that lands while a proxy-mode connect (or restart) waits for its session's port:
// the service then reports no session. The start itself finished, so the disconnect decides: the
// call is answered as one the disconnect overtook, never as a failed start.
TEST(ServiceRoute, ADisconnectDuringThePortWaitAbortsTheStartQuietly) {
  constexpr auto kStop = static_cast<std::uint32_t>(Command::stop);
  constexpr auto kStatus = static_cast<std::uint32_t>(Command::status);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "connect");
    std::shared_ptr<plugin::PluginState> state;
    std::future<std::string> disconnected;
    bool disconnect_sent = false;
    ServiceRouteFixture fixture([&](std::chrono::milliseconds) {
      if (std::exchange(disconnect_sent, true)) return;
      auto result = std::make_shared<AnswerPromise>();
      disconnected = result->Answer();
      plugin::StartDisconnectWorker(state, result);
      // The stop has landed in the service before the next ask for the port.
      disconnected.wait_for(30s);
    });
    state = fixture.state;
    // The session runs without naming its port yet; after the stop, no session ("OK").
    fixture.harness.pipe.Reply(Command::status, "OK running=1 tunnel=0 up=0 down=0");
    auto result = std::make_shared<AnswerPromise>();
    std::future<std::string> answer = result->Answer();
    if (restart) {
      plugin::StartRestartWorker(state, "cfg", true, result);
    } else {
      plugin::StartConnectWorker(state, "cfg", true, result);
    }
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "success");
    ASSERT_TRUE(disconnect_sent);
    ASSERT_EQ(disconnected.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(disconnected.get(), "success");
    std::vector<std::uint32_t> expected = {kPing, kStart, kStatus, kStop, kStatus, kStop};
    if (restart) expected.insert(expected.begin(), kStop);
    EXPECT_EQ(fixture.harness.pipe.Commands(), expected);
    EXPECT_EQ(fixture.user_proxy.AppliedPort(), 0);
    state.reset();
  }
}

// The status poll's reading of the service's session, and the user's proxy setting that follows
// it: moved with the session's port, taken back once the session is gone (the service says so, or
// its service manager reports it stopped), kept while the service only fails to answer.
TEST(ServiceRoute, TheStatusReadingTakesTheUsersProxyBackOnlyWhenTheSessionIsGone) {
  struct Case {
    const char* name;
    const char* status_reply;  // null: none scripted
    bool service_stopped;
    bool pipe_dead;
    bool read;
    bool running;
    std::uint16_t applied_port;
  };
  const Case cases[] = {
      {"running on another port", "OK running=1 tunnel=1 up=5 down=7 socks=2080", false, false,
       true, true, 2080},
      {"session ended", "OK running=0 tunnel=0 up=0 down=0", false, false, true, false, 0},
      {"service stopped", nullptr, true, false, true, false, 0},
      {"service runs, pipe dead", nullptr, false, true, false, true, 1080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(Running());
    platform::RecordingSystemProxy system_proxy;
    plugin::UserProxySetting user_proxy(system_proxy);
    ASSERT_TRUE(user_proxy.Apply(1080));
    if (c.status_reply) harness.pipe.Reply(Command::status, c.status_reply);
    if (c.service_stopped) harness.services.SetState(ServiceState::kStopped);
    if (c.pipe_dead) harness.pipe.KillPipe();
    const plugin::ConnectionReading reading =
        plugin::ReadServiceConnection(harness.client, user_proxy);
    EXPECT_EQ(reading.read, c.read);
    EXPECT_EQ(reading.running, c.running);
    EXPECT_EQ(user_proxy.AppliedPort(), c.applied_port);
    if (c.name == std::string("running on another port")) {
      EXPECT_EQ(reading.uplink, 5u);
      EXPECT_EQ(reading.downlink, 7u);
      EXPECT_TRUE(reading.ready);
    }
  }
}

TEST(VpnIpcClient, AStoppedServiceIsPolledEveryQuarterSecondAndAskedOnceItRuns) {
  Harness harness(Stopped(3));
  ASSERT_TRUE(harness.client.StartWithEnsure("cfg", true, nullptr));
  // Three queries after the start: two misses, each followed by a pause, then running.
  EXPECT_EQ(harness.pauses, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
  ASSERT_EQ(harness.pipe.requests.size(), 1u);
  EXPECT_EQ(harness.pipe.requests[0].payload, "1\ncfg");
}

TEST(VpnIpcClient, AServiceThatNeverRunsIsPolledFortyTimes) {
  Harness harness(Stopped(-1));
  std::string error;
  EXPECT_FALSE(harness.client.EnsureServiceRunning(&error));
  EXPECT_EQ(error, kServiceStartTimedOut);
  EXPECT_EQ(harness.pauses.size(), 40u);
}

// A first start installs the adapter's driver and may undo a crashed run's changes: longer than
// ten seconds, but reporting progress all along. Waited for while its check point advances
// (within a bound); a start whose check point stands still is given up at the usual forty polls.
TEST(VpnIpcClient, AStartIsWaitedForBeyondTenSecondsOnlyWhileItReportsProgress) {
  struct Case {
    const char* name;
    int queries_until_running;
    bool progresses;
    bool runs;
    std::size_t pauses;
  };
  const Case cases[] = {
      {"progressing, runs after 25 s", 101, true, true, 100},
      {"progressing, never runs", -1, true, false, 240},
      {"hung at its first check point", 101, false, false, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServiceManager::Script script = Stopped(c.queries_until_running);
    script.start_progresses = c.progresses;
    Harness harness(script);
    std::string error;
    EXPECT_EQ(harness.client.EnsureServiceRunning(&error), c.runs);
    EXPECT_EQ(error, c.runs ? "" : kServiceStartTimedOut);
    EXPECT_EQ(harness.pauses.size(), c.pauses);
  }
}

TEST(VpnIpcClient, TheStartPayloadCarriesTheModeAndTheConfiguration) {
  Harness harness(Running());
  ASSERT_TRUE(harness.client.Start("{\"a\":1}", true, nullptr));
  ASSERT_TRUE(harness.client.Start("{\"a\":1}", false, nullptr));
  ASSERT_EQ(harness.pipe.requests.size(), 2u);
  EXPECT_EQ(harness.pipe.requests[0].payload, "1\n{\"a\":1}");
  EXPECT_EQ(harness.pipe.requests[1].payload, "0\n{\"a\":1}");
  EXPECT_TRUE(harness.Logged("IPC client start request (payload bytes=9)"));
}

TEST(VpnIpcClient, AStatusReplyIsDecoded) {
  Harness harness(Running());
  harness.pipe.Reply(Command::status, "OK running=1 tunnel=0 up=5 down=7");
  StatusPayload status;
  ASSERT_TRUE(harness.client.QueryStatus(&status, nullptr));
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.tunnel);
  EXPECT_EQ(status.up, 5);
  EXPECT_EQ(status.down, 7);
  EXPECT_TRUE(harness.Logged("IPC client status request"));
  EXPECT_TRUE(harness.Logged("IPC client status ok"));
}

TEST(VpnIpcClient, MalformedStatusRepliesAreFailedQueries) {
  struct Case {
    const char* reply;
    const char* error;  // null: any text
  };
  const Case cases[] = {
      {"NOPE", "NOPE"},
      {"ERR:busy", "busy"},
      {"OK running=1 up=99999999999999999999", nullptr},
      {"OK running=1 down=x", nullptr},
  };
  for (const Case& entry : cases) {
    Harness harness(Running());
    harness.pipe.Reply(Command::status, entry.reply);
    StatusPayload status;
    status.up = 11;
    std::string error;
    EXPECT_FALSE(harness.client.QueryStatus(&status, &error)) << entry.reply;
    EXPECT_EQ(status.up, 11) << entry.reply;
    if (entry.error) {
      EXPECT_EQ(error, entry.error);
    }
    EXPECT_FALSE(error.empty()) << entry.reply;
  }
}

// A stopped service has no pipe and gets none until somebody starts it: every request is
// answered at once instead of after the pipe wait, and nothing starts the service.
TEST(VpnIpcClient, ARequestWhileTheServiceIsStoppedIsNotRespondingAtOnce) {
  for (const Command command : {Command::status, Command::ping, Command::stop}) {
    Harness harness(Stopped());
    std::string error;
    const bool answered = command == Command::status ? harness.client.QueryStatus(nullptr, &error)
                          : command == Command::ping ? harness.client.Ping(&error)
                                                     : harness.client.Stop(&error);
    const std::string name(CommandLogName(static_cast<std::uint32_t>(command)));
    EXPECT_FALSE(answered) << name;
    EXPECT_EQ(error, kServiceNotResponding);
    EXPECT_TRUE(harness.Logged("IPC client " + name +
                               " not sent: the tunnel service is not running (error 2)"))
        << name;
    EXPECT_FALSE(harness.Logged("IPC client " + name + " WaitNamedPipe failed: 121")) << name;
    EXPECT_EQ(harness.services.starts(), 0);
  }
}

// A pipe that is missing while the service runs is waited for: the service's listener may not be
// up yet. Waited out, it is a dead pipe.
TEST(VpnIpcClient, AMissingPipeOfARunningServiceIsWaitedFor) {
  Harness harness(Running());
  harness.pipe.KillPipe();
  std::string error;
  EXPECT_FALSE(harness.client.QueryStatus(nullptr, &error));
  EXPECT_EQ(error, kServiceNotResponding);
  EXPECT_TRUE(harness.Logged("IPC client status WaitNamedPipe failed: 121"));
}

TEST(VpnIpcClient, PingAndStopJudgeTheirReplies) {
  Harness harness(Running());
  harness.pipe.Reply(Command::ping, "HELLO");
  harness.pipe.Reply(Command::stop, "ERR:no session");
  std::string error = "untouched";
  EXPECT_FALSE(harness.client.Ping(&error));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(harness.client.Stop(&error));
  EXPECT_EQ(error, "no session");
  EXPECT_TRUE(harness.Logged("IPC client stop rejected: no session"));
  EXPECT_TRUE(harness.client.Ping(&error));
  EXPECT_TRUE(harness.client.Stop(nullptr));
}

// Anyone may create the pipe while the service is not listening: a server that is not the
// service manager's process for the service gets nothing, not even the command.
TEST(VpnIpcClient, AnImpostorServerIsSentNothing) {
  Harness harness(Running());
  harness.pipe.server.process_id = 999;
  std::string error;
  EXPECT_FALSE(harness.client.Start("secret credentials", false, &error));
  EXPECT_EQ(error, kServiceNotVerified);
  EXPECT_EQ(harness.pipe.bytes_received, 0u);
  EXPECT_TRUE(
      harness.Logged("IPC client start refused: server process 999 is not the tunnel "
                     "service"));
  // The service's own process is accepted.
  harness.pipe.server.process_id = 4242;
  EXPECT_TRUE(harness.client.Start("cfg", false, &error));
}

// A stopped service's process id is 0: a server whose id also reads as 0 must not pass for it.
TEST(VpnIpcClient, AServerWhoseIdReadsAsZeroIsNotTheStoppedService) {
  ScriptedServiceManager::Script script = Running();
  script.process_id = 0;
  Harness harness(script);
  harness.pipe.server_id_reads_zero = true;
  std::string error;
  EXPECT_FALSE(harness.client.Ping(&error));
  EXPECT_EQ(error, kServiceNotVerified);
  EXPECT_EQ(harness.pipe.bytes_received, 0u);
}

TEST(VpnIpcClient, ServersBehindAnOwnerOnlyEndpointMustBeRootOrTheSameUser) {
  struct Case {
    bool privileged;
    bool same_user;
    bool accepted;
  };
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  for (const Case& entry : cases) {
    Harness harness(Running());
    harness.pipe.restrict_peers = true;
    harness.pipe.server.process_id = 777;  // not the service's: the user decides here
    harness.pipe.server.privileged = entry.privileged;
    harness.pipe.server.same_user = entry.same_user;
    std::string error;
    EXPECT_EQ(harness.client.Ping(&error), entry.accepted);
    EXPECT_EQ(harness.pipe.bytes_received > 0, entry.accepted);
    if (!entry.accepted) {
      EXPECT_EQ(error, kServiceNotVerified);
    }
  }
}

// On the real transport: a server that accepts a connection, reads the request and then holds
// the connection until the test lets it go.
class SilentServer {
 public:
  explicit SilentServer(platform::IpcTransport& transport)
      : endpoint_(testing::UniqueIpcEndpoint()), listener_(transport.Listen(endpoint_)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentServer() {
    Release();
    listener_->Interrupt();
    thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }
  bool WaitForClient() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return accepted_ > 0; });
  }
  // Whether the client's end closed while the server still held its own.
  bool WaitForClientClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return client_closed_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t bytes_received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_received_;
  }

 private:
  void Serve() {
    for (;;) {
      auto accepted = listener_->Accept();
      if (accepted.status != platform::AcceptResult::Status::kConnected) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++accepted_;
      }
      changed_.notify_all();
      // Reads everything the client sends until it closes or the test releases the server.
      char buffer[256];
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (released_) break;
        }
        const IoResult read =
            accepted.connection->Read(buffer, std::chrono::steady_clock::now() + 20ms);
        if (read.status == IoResult::Status::kDone) {
          std::lock_guard<std::mutex> lock(mutex_);
          bytes_received_ += read.bytes;
        }
        if (read.status == IoResult::Status::kEnd || read.status == IoResult::Status::kError) {
          std::lock_guard<std::mutex> lock(mutex_);
          client_closed_ = true;
          changed_.notify_all();
          break;
        }
      }
    }
  }

  const std::string endpoint_;
  std::unique_ptr<platform::IpcListener> listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int accepted_ = 0;
  std::size_t bytes_received_ = 0;
  bool client_closed_ = false;
  bool released_ = false;
  std::thread thread_;
};

struct RealHarness {
  RealHarness(const std::string& endpoint, TunnelServiceTiming timing,
              ScriptedServiceManager::Script script = Running())
      : services(script),
        client({platform::DefaultPlatform().ipc, endpoint, services,
                [this](std::string_view line) {
                  std::lock_guard<std::mutex> lock(log_mutex);
                  log.emplace_back(line);
                },
                [](std::chrono::milliseconds) {}},
               timing) {
    // The server runs in this process: on Windows, the service manager's process for it.
    services.SetProcessId(testing::ThisProcessId());
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  ScriptedServiceManager services;
  std::mutex log_mutex;
  std::vector<std::string> log;
  TunnelServiceClient client;
};

TEST(VpnIpcClientTransport, AServerThatNeverAnswersIsATransportFailureAndTheConnectionCloses) {
  SilentServer server(platform::DefaultPlatform().ipc);
  TunnelServiceTiming timing;
  timing.exchange = 300ms;
  RealHarness harness(server.endpoint(), timing);
  std::string error;
  EXPECT_FALSE(harness.client.QueryStatus(nullptr, &error));
  EXPECT_EQ(error, kTransportFailed);
  EXPECT_TRUE(harness.Logged("IPC client status transport failed: timed out"));
  EXPECT_TRUE(server.WaitForClientClosed());
  // The server passed the check (the service manager's process for the service on Windows,
  // the same user elsewhere), so the request reached it.
  EXPECT_EQ(server.bytes_received(), 8u);
}

#if defined(_WIN32)
// Anyone may create the pipe while the service is not listening. A real pipe server of this
// process plays the impostor: the service manager runs the service in another process.
TEST(VpnIpcClientTransport, AnImpostorPipeServerIsSentNothing) {
  SilentServer server(platform::DefaultPlatform().ipc);
  RealHarness harness(server.endpoint(), TunnelServiceTiming{});
  harness.services.SetProcessId(testing::ThisProcessId() + 4);
  std::string error;
  EXPECT_FALSE(harness.client.Start("{\"secret\": \"credentials\"}", false, &error));
  EXPECT_EQ(error, kServiceNotVerified);
  EXPECT_TRUE(harness.Logged("IPC client start refused: server process " +
                             std::to_string(testing::ThisProcessId()) +
                             " is not the tunnel service"));
  ASSERT_TRUE(server.WaitForClientClosed());
  EXPECT_EQ(server.bytes_received(), 0u);
}
#endif

// A status poll does not freeze behind a start the service never answers: it gives up on the
// request lock after its own bound, while the start still holds it.
TEST(VpnIpcClientTransport, AStatusPollGivesUpBehindAHungStart) {
  SilentServer server(platform::DefaultPlatform().ipc);
  TunnelServiceTiming timing;
  timing.session_exchange = 60s;
  timing.query_lock_wait = 100ms;
  RealHarness harness(server.endpoint(), timing);
  std::string start_error;
  auto start = std::async(std::launch::async,
                          [&] { return harness.client.Start("cfg", false, &start_error); });
  ASSERT_TRUE(server.WaitForClient());
  std::string error;
  EXPECT_FALSE(harness.client.QueryStatus(nullptr, &error));
  EXPECT_EQ(error, kServiceNotResponding);
  EXPECT_TRUE(harness.Logged("IPC client status gave up: another request still holds the pipe"));
  // The server lets the start go: it ends as a transport failure, not a success.
  server.Release();
  EXPECT_FALSE(start.get());
  EXPECT_EQ(start_error, kTransportFailed);
}

// On the real transport, a server that answers each request with "OK" once the test lets it,
// and at once after that.
class HeldServer {
 public:
  HeldServer(platform::IpcTransport& transport, std::string endpoint)
      : endpoint_(std::move(endpoint)), listener_(transport.Listen(endpoint_)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~HeldServer() {
    Release();
    listener_->Interrupt();
    thread_.join();
  }
  bool WaitForRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return commands_.size() >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::uint32_t> commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  void Serve() {
    for (;;) {
      auto accepted = listener_->Accept();
      if (accepted.status != platform::AcceptResult::Status::kConnected) return;
      const platform::Deadline deadline = std::chrono::steady_clock::now() + 20s;
      char header[8];
      if (ReadExact(*accepted.connection, header, sizeof header, deadline) != BlockStatus::kOk)
        continue;
      std::uint32_t command = 0;
      std::memcpy(&command, header, 4);
      std::uint32_t length = 0;
      std::memcpy(&length, header + 4, 4);
      std::string payload(length, '\0');
      if (length > 0 &&
          ReadExact(*accepted.connection, payload.data(), length, deadline) != BlockStatus::kOk)
        continue;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        commands_.push_back(command);
        changed_.notify_all();
        changed_.wait_for(lock, 20s, [&] { return released_; });
      }
      if (WriteBlock(*accepted.connection, "OK", deadline) == BlockStatus::kOk)
        accepted.connection->Flush(deadline);
    }
  }

  const std::string endpoint_;
  std::unique_ptr<platform::IpcListener> listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> commands_;
  bool released_ = false;
  std::thread thread_;
};

// With the service stopped, no request waits for its pipe; while the service starts, one waits
// and is served once the pipe is there. The real transport, with the real pipe wait.
TEST(VpnIpcClientTransport, OnlyAServiceOnItsWayUpIsWaitedFor) {
  const std::string endpoint = testing::UniqueIpcEndpoint();
  {
    RealHarness harness(endpoint, TunnelServiceTiming{});
    harness.services.SetState(ServiceState::kStopped);
    std::string error;
    EXPECT_FALSE(harness.client.QueryStatus(nullptr, &error));
    EXPECT_EQ(error, kServiceNotResponding);
    EXPECT_TRUE(
        harness.Logged("IPC client status not sent: the tunnel service is not running "
                       "(error 2)"));
    EXPECT_FALSE(harness.Logged("IPC client status WaitNamedPipe failed: 2"));
  }
  {
    RealHarness harness(endpoint, TunnelServiceTiming{}, Stopped(-1));
    ASSERT_EQ(harness.services.Open(kTunnelServiceName, {true, true, false}).service->Start(),
              platform::ServiceStartOutcome::kStarted);
    const int queries_before = harness.services.queries();
    std::string error;
    auto pinged = std::async(std::launch::async, [&] { return harness.client.Ping(&error); });
    // Asked twice: the client found no pipe, heard the service is on its way, and looks again.
    ASSERT_TRUE(
        testing::Eventually([&] { return harness.services.queries() >= queries_before + 2; }));
    EXPECT_EQ(harness.services.state(), ServiceState::kStartPending);
    HeldServer server(platform::DefaultPlatform().ipc, endpoint);
    server.Release();
    EXPECT_TRUE(pinged.get()) << error;
    EXPECT_EQ(server.commands(), std::vector<std::uint32_t>{kPing});
  }
}

// The ping that opens a connect waits for the request lock as the start does: another exchange
// of this process that still runs makes the service busy, not dead, and it is not restarted.
TEST(VpnIpcClientTransport, AConnectWaitsBehindAnotherExchangeInsteadOfRestartingTheService) {
  const std::string endpoint = testing::UniqueIpcEndpoint();
  HeldServer server(platform::DefaultPlatform().ipc, endpoint);
  TunnelServiceTiming timing;
  timing.query_lock_wait = 0ms;
  timing.exchange = 0ms;
  RealHarness harness(endpoint, timing);
  auto stopped = std::async(std::launch::async, [&] { return harness.client.Stop(nullptr); });
  ASSERT_TRUE(server.WaitForRequests(1));
  const int queries_before = harness.services.queries();
  std::string error;
  auto started = std::async(std::launch::async,
                            [&] { return harness.client.StartWithEnsure("cfg", false, &error); });
  // The connect has asked whether the service runs: its ping is next, behind the stop.
  ASSERT_TRUE(testing::Eventually([&] { return harness.services.queries() > queries_before; }));
  server.Release();
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(started.get()) << error;
  EXPECT_EQ(server.commands(),
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(Command::stop), kPing, kStart}));
  EXPECT_EQ(harness.services.stop_controls(), 0);
  EXPECT_EQ(harness.services.starts(), 0);
}

}  // namespace
}  // namespace corvane::ipc
