/*
 * Checks TunnelServiceHost, which runs the tunnel under a service manager: it registers a control
 * handler, reports start pending, running, stop pending and stopped, answers requests on an IPC
 * endpoint and drives a VpnEngine and an AdapterKeeper. The first fakes run the main routine
 * synchronously. A test reaches the registered handler by copying it from RecordingControl under
 * its mutex and calling it as the manager would. WindowsLikeServiceManager instead runs the main
 * routine on a thread of its own and delivers controls from a dispatcher loop, noting for each
 * report whether the main routine had returned and whether the engine's stop had finished. The
 * tests built on it check the order of reports and their rising check points.
 */
#include "corvane/service/tunnel_service_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <sstream>

#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "corvane/service/ipc_protocol.h"
#include "eventually.h"
#include "fake_sessions.h"
#include "ipc_test_endpoint.h"

namespace corvane::service {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;
using std::chrono::milliseconds;

// Keeps the handler the host registers and every status it reports, each under mutex because the
// service thread writes while the test reads. With registration_works false, RegisterHandler fails
// and leaves handler empty.
class RecordingControl final : public platform::ServiceControl {
 public:
  bool RegisterHandler(std::function<void(platform::ServiceControlCode)> handler) override {
    if (!registration_works) return false;
    std::lock_guard lock(mutex);
    this->handler = std::move(handler);
    return true;
  }
  void Report(const ServiceStatus& status) override {
    std::lock_guard lock(mutex);
    reports.push_back(status);
  }
  // Returns a copy taken under the lock, so a test can compare it while the service thread may
  // still report.
  std::vector<ServiceStatus> Reports() {
    std::lock_guard lock(mutex);
    return reports;
  }
  bool registration_works = true;
  // Public so a test can copy handler under it before calling it from its own thread.
  std::mutex mutex;
  std::function<void(platform::ServiceControlCode)> handler;
  std::vector<ServiceStatus> reports;
};

class ScriptedAdapter final : public AdapterKeeper {
 public:
  // Runs the during_setup hook before answering works, which lets a test act from inside the
  // host's start-up, such as sending a stop or waiting for progress reports.
  bool EnsurePersistentAdapter() override {
    if (during_setup) during_setup();
    return works;
  }
  void ReleaseForVpnSession() override {}
  bool works = true;
  std::function<void()> during_setup;
};

// Runs the service's main routine with a scripted service manager.
class FakeServiceManager final : public platform::ServiceHost {
 public:
  // Calls main on the caller's thread and returns 0 only after main returns, so the service main
  // routine has finished by the time Run does; names records each dispatch.
  std::uint32_t Run(const std::string& name,
                    std::function<void(platform::ServiceControl&)> main) override {
    names.push_back(name);
    main(control);
    return 0;
  }
  RecordingControl control;
  std::vector<std::string> names;
};

// Members are built in declaration order. The log sink comes first so the host's first log line is
// caught. host_ comes last so the endpoint, manager, engine and adapter it refers to exist before
// it and outlive it.
class TunnelServiceHostTest : public ::testing::Test {
 protected:
  // The engine takes ownership of the TUN session through the unique_ptr; tun_ keeps a raw pointer
  // to read its counters and stays valid as long as engine_ does.
  TunnelServiceHostTest()
      : tun_(new testing::ScriptedTunSession()),
        engine_(std::make_unique<testing::ScriptedProxySession>(),
                std::unique_ptr<TunSession>(tun_)),
        endpoint_(testing::UniqueIpcEndpoint()),
        host_(TunnelServiceDependencies{platform::DefaultPlatform().ipc, endpoint_, manager_,
                                        [this]() -> VpnEngine& { return engine_; },
                                        [this]() -> AdapterKeeper& { return adapter_; }, nullptr},
              kNoProgressReports) {}

  // The stops here are quick; progress reports would only make the sequence depend on timing.
  static constexpr std::chrono::hours kNoProgressReports{24};

  // Sends command with an empty payload and 20-second limits on both sides of the exchange;
  // command 1 is answered OK once the listener is up.
  ipc::Exchange Ask(std::uint32_t command) {
    return ipc::ExchangeRequest(platform::DefaultPlatform().ipc, endpoint_, command, "",
                                milliseconds(20000), milliseconds(20000));
  }

  std::mutex log_mutex_;
  std::vector<std::string> log_;
  // Collects each log line under log_mutex_, since the service thread logs while the test reads.
  ScopedTunnelLogSink log_sink_{[this](std::string_view line) {
    std::lock_guard lock(log_mutex_);
    log_.emplace_back(line);
  }};
  testing::ScriptedTunSession* tun_;
  VpnEngine engine_;
  ScriptedAdapter adapter_;
  FakeServiceManager manager_;
  std::string endpoint_;
  TunnelServiceHost host_;
};

TEST_F(TunnelServiceHostTest, StartsServesAndStopsUnderTheServiceManager) {
  std::thread service([this] { host_.ServiceMain(manager_.control); });
  // Running is reported once the listener is up.
  ASSERT_EQ(Ask(1).reply, "OK");
  // A start with an empty payload carries no config, so the host replies with an error instead of
  // starting a session.
  ASSERT_EQ(Ask(2 /* start */).reply, "ERR:Missing VPN config.");
  std::string error;
  // Starts the engine directly so the stop has a running session to end; the test then expects one
  // Stop and one ForceStop.
  ASSERT_TRUE(engine_.Start("{}", false, &error));

  std::function<void(platform::ServiceControlCode)> handler;
  {
    // The handler was stored from the service thread, so it is copied under the control's mutex.
    std::lock_guard lock(manager_.control.mutex);
    handler = manager_.control.handler;
  }
  ASSERT_TRUE(handler);
  // The pipe may answer before running is reported (the listener is up just before): wait for
  // the report itself.
  ASSERT_TRUE(testing::Eventually([&] { return manager_.control.Reports().size() >= 2; }));
  handler(platform::ServiceControlCode::kOther);  // ignored: nothing reported
  // Still only start pending and running.
  EXPECT_EQ(manager_.control.Reports().size(), 2u);
  handler(platform::ServiceControlCode::kStop);
  service.join();
  // The engine was stopped and cleaned up before stopped was reported, by the main routine.
  EXPECT_EQ(tun_->stops, 1);
  EXPECT_EQ(tun_->force_stops, 1);
  EXPECT_FALSE(engine_.IsRunning());

  // Check points run on across start and stop: 1 during start pending, 0 once running, then 2 for
  // stop pending. Only the start pending report refuses stop.
  const std::vector<ServiceStatus> expected = {
      {ServiceState::kStartPending, false, 0, 3000, 1},
      {ServiceState::kRunning, true, 0, 0, 0},
      {ServiceState::kStopPending, true, 0, TunnelServiceHost::kStopWaitHintMs, 2},
      {ServiceState::kStopped, true, 0, 0, 0}};
  EXPECT_EQ(manager_.control.Reports(), expected);
  // Once stopped has been reported, the control may be gone: controls still arriving report
  // nothing.
  handler(platform::ServiceControlCode::kStop);
  handler(platform::ServiceControlCode::kOther);
  EXPECT_EQ(manager_.control.Reports(), expected);
  std::lock_guard lock(log_mutex_);
  EXPECT_EQ(log_.front(), "CorvaneTunnel service starting");
}

TEST_F(TunnelServiceHostTest, AStopDuringStartUpIsKeptAndNothingRunsAfterIt) {
  // The stop control comes while the main routine is still setting up: it is not lost, and
  // running is never reported after stop pending.
  adapter_.during_setup = [this] {
    // The hook runs on the main routine's thread inside EnsurePersistentAdapter, after the handler
    // was registered, so calling it here is a stop arriving mid start-up.
    std::function<void(platform::ServiceControlCode)> handler;
    {
      std::lock_guard lock(manager_.control.mutex);
      handler = manager_.control.handler;
    }
    handler(platform::ServiceControlCode::kStop);
  };
  // Runs on the test's thread; the expected list has no running report between start pending and
  // stop pending.
  host_.ServiceMain(manager_.control);
  const std::vector<ServiceStatus> expected = {
      {ServiceState::kStartPending, false, 0, 3000, 1},
      {ServiceState::kStopPending, true, 0, TunnelServiceHost::kStopWaitHintMs, 2},
      {ServiceState::kStopped, true, 0, 0, 0}};
  EXPECT_EQ(manager_.control.Reports(), expected);
  // The engine's stop and force stop still run once, although the test never started the engine.
  EXPECT_EQ(tun_->stops, 1);
  EXPECT_EQ(tun_->force_stops, 1);
}

TEST_F(TunnelServiceHostTest, AnAdapterFailureIsLoggedAndTheServiceStillRuns) {
  // A failing adapter is logged as the second line, and the pipe still answers and a stop still
  // ends the service.
  adapter_.works = false;
  std::thread service([this] { host_.ServiceMain(manager_.control); });
  EXPECT_EQ(Ask(1).reply, "OK");
  std::function<void(platform::ServiceControlCode)> handler;
  {
    std::lock_guard lock(manager_.control.mutex);
    handler = manager_.control.handler;
  }
  handler(platform::ServiceControlCode::kStop);
  service.join();
  std::lock_guard lock(log_mutex_);
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[0], "CorvaneTunnel service starting");
  EXPECT_EQ(log_[1], "CorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
}

TEST_F(TunnelServiceHostTest, ARefusedLayoutIsLoggedAndEverySessionIsRefusedThroughThePipe) {
  const std::string refusal =
      "Corvane tunnel service refuses to connect: ordinary users can change C:\\Corvane\\xray.";
  int judged = 0;
  int adapter_setups = 0;
  adapter_.during_setup = [&adapter_setups] { ++adapter_setups; };
  // The seventh dependency judges the layout; here it counts its calls and refuses with fixed
  // text.
  TunnelServiceHost host(
      TunnelServiceDependencies{platform::DefaultPlatform().ipc, endpoint_, manager_,
                                [this]() -> VpnEngine& { return engine_; },
                                [this]() -> AdapterKeeper& { return adapter_; }, nullptr,
                                [&] {
                                  ++judged;
                                  return refusal;
                                }},
      kNoProgressReports);
  std::thread service([&] { host.ServiceMain(manager_.control); });
  // The service runs and answers; the application learns why no session starts.
  EXPECT_EQ(Ask(1).reply, "OK");
  // A start carrying a config, so the reply reflects the refusal rather than a missing config.
  const ipc::Exchange start = ipc::ExchangeRequest(platform::DefaultPlatform().ipc, endpoint_, 2,
                                                   ipc::EncodeStartPayload(false, "{}"),
                                                   milliseconds(20000), milliseconds(20000));
  EXPECT_EQ(start.reply, "ERR:" + refusal);
  std::string error;
  // The engine itself refuses too, with the same text, so a start that does not come through the
  // pipe is refused as well.
  EXPECT_FALSE(engine_.Start("{}", true, &error));
  EXPECT_EQ(error, refusal);
  {
    std::lock_guard lock(tun_->mutex);
    EXPECT_TRUE(tun_->started_with.empty()) << "no session ran";
  }
  std::function<void(platform::ServiceControlCode)> handler;
  {
    std::lock_guard lock(manager_.control.mutex);
    handler = manager_.control.handler;
  }
  handler(platform::ServiceControlCode::kStop);
  service.join();
  // The layout was judged once in this run, and the adapter was never set up after the refusal.
  EXPECT_EQ(judged, 1);
  EXPECT_EQ(adapter_setups, 0) << "wintun.dll is not loaded from a refused layout";
  std::lock_guard lock(log_mutex_);
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(log_[0], "CorvaneTunnel service starting");
  EXPECT_EQ(log_[1], "CorvaneTunnel: " + refusal);
}

TEST_F(TunnelServiceHostTest, ASafeLayoutChangesNothing) {
  // A judge returning an empty string accepts the layout, and a session starts normally.
  TunnelServiceHost host(
      TunnelServiceDependencies{platform::DefaultPlatform().ipc, endpoint_, manager_,
                                [this]() -> VpnEngine& { return engine_; },
                                [this]() -> AdapterKeeper& { return adapter_; }, nullptr,
                                [] { return std::string(); }},
      kNoProgressReports);
  std::thread service([&] { host.ServiceMain(manager_.control); });
  EXPECT_EQ(Ask(1).reply, "OK");
  std::string error;
  EXPECT_TRUE(engine_.Start("{}", false, &error)) << error;
  std::function<void(platform::ServiceControlCode)> handler;
  {
    std::lock_guard lock(manager_.control.mutex);
    handler = manager_.control.handler;
  }
  handler(platform::ServiceControlCode::kStop);
  service.join();
  std::lock_guard lock(tun_->mutex);
  // Exactly one TUN session was started, by the direct Start.
  EXPECT_EQ(tun_->started_with.size(), 1u);
}

TEST_F(TunnelServiceHostTest, WithoutAHandlerNothingIsReported) {
  // With no registered handler, the test expects the host to report nothing at all and return.
  manager_.control.registration_works = false;
  host_.ServiceMain(manager_.control);
  EXPECT_TRUE(manager_.control.Reports().empty());
}

TEST_F(TunnelServiceHostTest, ProgramEntryChoosesConsoleModeOnlyForTheExactSwitch) {
  std::wistringstream no_input;
  std::wostringstream out;
  // Empty arguments, a wrong case, the switch after another argument and a single dash all go to
  // the service dispatcher: four dispatches under the name CorvaneTunnel and nothing printed.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"--Console"}, {"x", "--console"}, {"-console"}}) {
    manager_.control.registration_works = false;  // the fake dispatcher returns at once
    EXPECT_EQ(host_.Main(arguments, no_input, out), 0);
  }
  EXPECT_EQ(manager_.names.size(), 4u);
  EXPECT_EQ(manager_.names.front(), "CorvaneTunnel");
  EXPECT_TRUE(out.str().empty());
}

TEST_F(TunnelServiceHostTest, ConsoleModeServesUntilEnterOrTheEndOfInput) {
  // An empty stream is end of input, so console mode prints its banner, stops at once and returns
  // 0 without any dispatch.
  std::wistringstream end_of_input;
  std::wostringstream out;
  EXPECT_EQ(host_.Main({"--console"}, end_of_input, out), 0);
  EXPECT_EQ(out.str(), L"Corvane tunnel service (console mode)\nPress Enter to stop...\n");
  EXPECT_TRUE(manager_.names.empty());
  std::lock_guard lock(log_mutex_);
  EXPECT_EQ(log_.front(), "CorvaneTunnel console mode");
}

// The number returned by the dispatcher's Run becomes Main's exit code; the engine has no sessions
// because Run never calls the main routine.
TEST(TunnelServiceHostDispatcher, ADispatcherFailureIsTheExitCode) {
  class FailingManager final : public platform::ServiceHost {
   public:
    std::uint32_t Run(const std::string&, std::function<void(platform::ServiceControl&)>) override {
      return 1063;
    }
  } manager;
  VpnEngine engine(nullptr, nullptr);
  class NoAdapter final : public AdapterKeeper {
   public:
    bool EnsurePersistentAdapter() override { return false; }
    void ReleaseForVpnSession() override {}
  } adapter;
  TunnelServiceHost host(
      TunnelServiceDependencies{platform::DefaultPlatform().ipc, testing::UniqueIpcEndpoint(),
                                manager, [&]() -> VpnEngine& { return engine; },
                                [&]() -> AdapterKeeper& { return adapter; }, nullptr});
  std::wistringstream in;
  std::wostringstream out;
  EXPECT_EQ(host.Main({}, in, out), 1063);
}

// ---- A service manager that behaves as Windows' does ------------------------------------------
//
// Windows runs the main routine on a thread of its own and controls on the dispatcher's thread,
// and it holds neither back for the other: the main routine may return while a control handler
// still runs, and the dispatcher returns as soon as stopped is reported. (Wine's holds a stopped
// report back until a running handler has returned, which hides a report made through a control
// that is already gone.)

// What the service manager saw, in order.
struct ManagerEvent {
  ServiceStatus status;
  bool after_main_returned = false;  // reported through a control whose main routine had returned
  bool engine_stop_done = false;     // the engine's stop had returned when this was reported
};

// A TUN session whose stop takes as long as the test wants.
class SlowStopSession final : public TunSession {
 public:
  // Start returns an empty string at once; only Stop is made slow.
  std::string Start(const std::string&) override { return {}; }
  // Signals that Stop has begun, then blocks until ReleaseStop; stops_done counts only stops that
  // have been let through.
  void Stop() override {
    std::unique_lock lock(mutex);
    stop_entered = true;
    changed.notify_all();
    changed.wait(lock, [this] { return stop_released; });
    ++stops_done;
  }
  void ForceStop() override {
    std::lock_guard lock(mutex);
    ++force_stops_done;
  }
  void GetStats(std::uint64_t& up, std::uint64_t& down) override { up = down = 0; }
  bool IsTunnelReady() override { return false; }
  bool IsAdapterPresent() override { return false; }
  void SetExitCallback(std::function<void()>) override {}

  // The engine's stop counts as done only once both Stop and ForceStop have finished; Report
  // samples this for each event.
  bool StopDone() {
    std::lock_guard lock(mutex);
    return stops_done > 0 && force_stops_done > 0;
  }
  // Waits at most 30 seconds, so a host that never stops fails the test instead of hanging it.
  bool WaitForStopToBegin() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return stop_entered; });
  }
  // Calling this before Stop, as the long-start test does, makes every later Stop return at once.
  void ReleaseStop() {
    std::lock_guard lock(mutex);
    stop_released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool stop_entered = false;
  bool stop_released = false;
  int stops_done = 0;
  int force_stops_done = 0;
};

// Run starts the main routine on a thread of its own and becomes the dispatcher on the caller's
// thread; SendControl from any other thread queues a control for it. Reports land in events_
// through Control, and the dispatcher returns as soon as the last event is stopped, whether or not
// the main routine has returned.
class WindowsLikeServiceManager final : public platform::ServiceHost {
 public:
  explicit WindowsLikeServiceManager(SlowStopSession& session) : session_(session) {}
  // Run can return before the main routine does, so the thread is joined here; destroying a
  // joinable std::thread would call std::terminate.
  ~WindowsLikeServiceManager() override {
    if (main_thread_.joinable()) main_thread_.join();
  }

  std::uint32_t Run(const std::string&,
                    std::function<void(platform::ServiceControl&)> main) override {
    main_thread_ = std::thread([this, main = std::move(main)] {
      main(control_);
      // main_returned_ is set under the lock, so a report racing with the end of main is flagged
      // consistently.
      std::lock_guard lock(mutex_);
      main_returned_ = true;
      changed_.notify_all();
    });
    // The dispatcher: delivers controls until stopped has been reported, then returns at once.
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !controls_.empty() || StoppedReported(); });
      // Stopped is checked before the queue, so once it is reported the dispatcher returns without
      // delivering what is still queued.
      if (StoppedReported()) break;
      const platform::ServiceControlCode code = controls_.front();
      controls_.pop_front();
      Deliver(lock, code);
    }
    return 0;
  }

  // Delivers a control on the dispatcher's thread (or, once the dispatcher has returned, on the
  // caller's, as a control already under way would be) and waits until the handler returns.
  void SendControl(platform::ServiceControlCode code) {
    std::unique_lock lock(mutex_);
    if (StoppedReported()) {
      Deliver(lock, code);
      return;
    }
    // Snapshot of the delivery count: with one sender at a time, the count passing it means this
    // control's handler has returned.
    const int delivered = delivered_;
    controls_.push_back(code);
    changed_.notify_all();
    changed_.wait(lock, [&] { return delivered_ > delivered; });
  }

  template <typename Predicate>
  bool WaitUntil(Predicate done) {
    std::unique_lock lock(mutex_);
    // The predicate sees events_ under the lock after every report and delivery; false means 30
    // seconds passed.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(events_); });
  }
  bool WaitForMainToReturn() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return main_returned_; });
  }
  std::vector<ManagerEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  class Control final : public platform::ServiceControl {
   public:
    explicit Control(WindowsLikeServiceManager& manager) : manager_(manager) {}
    bool RegisterHandler(std::function<void(platform::ServiceControlCode)> handler) override {
      std::lock_guard lock(manager_.mutex_);
      manager_.handler_ = std::move(handler);
      return true;
    }
    void Report(const ServiceStatus& status) override {
      // Sampled before taking the manager's lock, so the session's lock and the manager's are
      // never held together here.
      const bool engine_stop_done = manager_.session_.StopDone();
      std::lock_guard lock(manager_.mutex_);
      manager_.events_.push_back({status, manager_.main_returned_, engine_stop_done});
      manager_.changed_.notify_all();
    }

   private:
    WindowsLikeServiceManager& manager_;
  };

  bool StoppedReported() const {
    // Callers hold mutex_; only the latest event decides.
    return !events_.empty() && events_.back().status.state == ServiceState::kStopped;
  }
  void Deliver(std::unique_lock<std::mutex>& lock, platform::ServiceControlCode code) {
    // The handler is copied under the lock and called with it released, because the handler
    // reports through Control, which takes the same mutex; holding it would deadlock.
    const std::function<void(platform::ServiceControlCode)> handler = handler_;
    lock.unlock();
    if (handler) handler(code);
    lock.lock();
    // Counted after the handler returns, which is what SendControl waits for.
    ++delivered_;
    changed_.notify_all();
  }

  SlowStopSession& session_;
  Control control_{*this};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(platform::ServiceControlCode)> handler_;
  std::deque<platform::ServiceControlCode> controls_;
  int delivered_ = 0;
  std::vector<ManagerEvent> events_;
  bool main_returned_ = false;
  std::thread main_thread_;
};

// The engine's stop is held open while the host keeps reporting stop pending every 10
// milliseconds. After release, stopped must be the single, last report. It must come after the
// stop finished and before the main routine returned, with check points rising through start and
// stop.
TEST(TunnelServiceHostUnderWindowsRules, StoppedComesLastAndOnlyOnceTheEngineIsStopped) {
  auto* session = new SlowStopSession();
  VpnEngine engine(std::make_unique<testing::ScriptedProxySession>(),
                   std::unique_ptr<TunSession>(session));
  ScriptedAdapter adapter;
  WindowsLikeServiceManager manager(*session);
  ScopedTunnelLogSink quiet([](std::string_view) {});
  TunnelServiceHost host(
      TunnelServiceDependencies{platform::DefaultPlatform().ipc, testing::UniqueIpcEndpoint(),
                                manager, [&]() -> VpnEngine& { return engine; },
                                [&]() -> AdapterKeeper& { return adapter; }, nullptr},
      milliseconds(10));
  std::wistringstream in;
  std::wostringstream out;
  // Main with no arguments dispatches through the manager, so this thread becomes the dispatcher
  // and ends once stopped is reported.
  std::thread dispatcher([&] { EXPECT_EQ(host.Main({}, in, out), 0); });
  ASSERT_TRUE(manager.WaitUntil([](const std::vector<ManagerEvent>& events) {
    return !events.empty() && events.back().status.state == ServiceState::kRunning;
  }));

  // The handler reports stop pending and returns while the engine's stop is still under way.
  manager.SendControl(platform::ServiceControlCode::kStop);
  ASSERT_TRUE(session->WaitForStopToBegin());
  // A stop that takes long keeps reporting progress.
  ASSERT_TRUE(manager.WaitUntil([](const std::vector<ManagerEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const ManagerEvent& event) {
             return event.status.state == ServiceState::kStopPending;
           }) >= 4;
  }));
  session->ReleaseStop();
  dispatcher.join();  // the dispatcher returns once stopped is reported
  // The dispatcher can return first, so the test waits for the main routine before sending late
  // controls.
  ASSERT_TRUE(manager.WaitForMainToReturn());
  // Controls that still arrive find a service that has stopped: nothing is reported.
  manager.SendControl(platform::ServiceControlCode::kStop);
  manager.SendControl(platform::ServiceControlCode::kOther);

  const std::vector<ManagerEvent> events = manager.Events();
  // A slow machine may see the start's own progress before running.
  const auto running = std::find_if(events.begin(), events.end(), [](const ManagerEvent& event) {
    return event.status.state == ServiceState::kRunning;
  });
  ASSERT_NE(running, events.end());
  // Index right after running. With events start pending, running, four stop pending, stopped:
  // running is at 1, first_stop is 2 and the size must be at least 7.
  const std::size_t first_stop = static_cast<std::size_t>(running - events.begin()) + 1;
  ASSERT_GE(events.size(), first_stop + 5);
  std::uint32_t last_check_point = 0;
  // Everything before running is start pending with rising check points.
  for (std::size_t i = 0; i + 1 < first_stop; ++i) {
    EXPECT_EQ(events[i].status.state, ServiceState::kStartPending) << i;
    EXPECT_GT(events[i].status.check_point, last_check_point) << i;
    last_check_point = events[i].status.check_point;
  }
  // Everything from first_stop up to the last event is stop pending. last_check_point carries on
  // from the start, so stop check points must exceed the start's.
  for (std::size_t i = first_stop; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].status.state, ServiceState::kStopPending) << i;
    EXPECT_EQ(events[i].status.wait_hint_ms, TunnelServiceHost::kStopWaitHintMs) << i;
    EXPECT_GT(events[i].status.check_point, last_check_point) << i;
    last_check_point = events[i].status.check_point;
  }
  const ManagerEvent& stopped = events.back();
  EXPECT_EQ(stopped.status, (ServiceStatus{ServiceState::kStopped, true, 0, 0, 0}));
  EXPECT_TRUE(stopped.engine_stop_done);
  // No report came through a control whose main routine had already returned.
  for (const ManagerEvent& event : events) EXPECT_FALSE(event.after_main_returned);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const ManagerEvent& event) {
                            return event.status.state == ServiceState::kStopped;
                          }),
            1);
}

// A start that takes several wait hints (the adapter's driver is installed on first use) keeps
// reporting start pending with the next check point, within each report's wait hint, and a stop
// that comes meanwhile ends the start's reports.
TEST(TunnelServiceHostUnderWindowsRules, ALongStartReportsProgressUntilRunningOrStopped) {
  // Runs once letting the start finish and stopping afterwards, and once stopping from inside the
  // start.
  for (const bool stop_during_start : {false, true}) {
    SCOPED_TRACE(stop_during_start ? "stopped during the start" : "started");
    auto* session = new SlowStopSession();
    // Released up front so the engine's stop never blocks in this test.
    session->ReleaseStop();
    VpnEngine engine(std::make_unique<testing::ScriptedProxySession>(),
                     std::unique_ptr<TunSession>(session));
    WindowsLikeServiceManager manager(*session);
    // With the period of a second, twelve reports are a start of four wait hints.
    constexpr std::ptrdiff_t kReportsDuringStart = 12;
    const auto start_reports = [](const std::vector<ManagerEvent>& events) {
      return std::count_if(events.begin(), events.end(), [](const ManagerEvent& event) {
        return event.status.state == ServiceState::kStartPending;
      });
    };
    ScriptedAdapter adapter;
    // Runs inside start-up on the main routine's thread and holds it there until twelve start
    // pending reports have arrived; a stop sent here goes through the dispatcher while start-up is
    // still under way.
    adapter.during_setup = [&] {
      EXPECT_TRUE(manager.WaitUntil([&](const std::vector<ManagerEvent>& events) {
        return start_reports(events) >= kReportsDuringStart;
      }));
      if (stop_during_start) manager.SendControl(platform::ServiceControlCode::kStop);
    };
    ScopedTunnelLogSink quiet([](std::string_view) {});
    TunnelServiceHost host(
        TunnelServiceDependencies{platform::DefaultPlatform().ipc, testing::UniqueIpcEndpoint(),
                                  manager, [&]() -> VpnEngine& { return engine; },
                                  [&]() -> AdapterKeeper& { return adapter; }, nullptr},
        milliseconds(10));
    std::wistringstream in;
    std::wostringstream out;
    std::thread dispatcher([&] { EXPECT_EQ(host.Main({}, in, out), 0); });
    if (!stop_during_start) {
      ASSERT_TRUE(manager.WaitUntil([](const std::vector<ManagerEvent>& events) {
        return !events.empty() && events.back().status.state == ServiceState::kRunning;
      }));
      manager.SendControl(platform::ServiceControlCode::kStop);
    }
    dispatcher.join();

    const std::vector<ManagerEvent> events = manager.Events();
    ASSERT_GE(start_reports(events), kReportsDuringStart);
    std::size_t i = 0;
    for (; i < events.size() && events[i].status.state == ServiceState::kStartPending; ++i) {
      // Start pending reports number their check points 1, 2, 3 with no gaps, carry the start wait
      // hint and never accept stop.
      EXPECT_EQ(events[i].status.check_point, i + 1) << i;
      EXPECT_EQ(events[i].status.wait_hint_ms, TunnelServiceHost::kStartWaitHintMs) << i;
      EXPECT_FALSE(events[i].status.accepts_stop) << i;
    }
    // All start pending reports sit together at the front.
    EXPECT_EQ(static_cast<std::ptrdiff_t>(i), start_reports(events));
    ASSERT_LT(i, events.size());
    if (stop_during_start) {
      // A stop during start-up means running is never reported.
      EXPECT_EQ(events[i].status.state, ServiceState::kStopPending);
    } else {
      EXPECT_EQ(events[i].status, (ServiceStatus{ServiceState::kRunning, true, 0, 0, 0}));
    }
    EXPECT_EQ(events.back().status.state, ServiceState::kStopped);
    // Whichever way, nothing but the stop's own reports follows.
    for (std::size_t j = i + (stop_during_start ? 0 : 1); j + 1 < events.size(); ++j) {
      EXPECT_EQ(events[j].status.state, ServiceState::kStopPending) << j;
    }
  }
}

}  // namespace
}  // namespace corvane::service
