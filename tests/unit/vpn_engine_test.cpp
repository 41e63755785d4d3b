/*
 * Drives VpnEngine through fakes of its two session types to pin down how it picks, starts and
 * stops a proxy or TUN session, how it rejects configurations, and which messages it returns as
 * errors and writes as diagnostics. Both fakes share one CallGuard, which notices any two of their
 * control calls running at once. The TUN fake runs a real thread that calls the engine's exit
 * callback when it ends, and parks a thread left by ForceStop until the next Join, so tests can
 * land a stale run's end inside a later Start or during a proxy session. Other tests check the
 * replay of leftovers before each start and the answers of an engine without sessions.
 */
#include "corvane/engine/vpn_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "captured_diagnostics.h"

namespace corvane {
namespace {

// A JSON object, which the engine's check accepts; the proxy fake only records it.
const std::string kValid = "{\"outbounds\":[]}";
const std::string kInvalidMessage =
    "Invalid VPN configuration. The server config could not be parsed.";

// Counts calls and notices when two control calls overlap.
struct CallGuard {
  // Number of control calls currently between Enter and Leave, across both fakes.
  std::atomic<int> inside{0};
  // Latched true once any Enter finds another call already inside; never reset.
  std::atomic<bool> overlapped{false};
  void Enter() {
    // fetch_add returns the count before this call, so any nonzero value means another control
    // call is in progress.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // The pause widens each call so that an overlapping call from another thread is likely to be
    // caught.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  void Leave() { inside.fetch_sub(1); }
};

class FakeProxySession final : public ProxySession {
 public:
  explicit FakeProxySession(CallGuard& guard) : guard_(guard) {}
  bool Start(const std::string& configuration) override {
    guard_.Enter();
    ++starts;
    last_configuration = configuration;
    guard_.Leave();
    // Returned after Leave so a test can make Start fail; the configuration is recorded either
    // way.
    return start_result;
  }
  void Stop() override {
    guard_.Enter();
    ++stops;
    guard_.Leave();
  }
  // Statistics, version, delays and port are fixed values that tell the tests which session
  // answered; these calls do not enter the guard.
  void GetStats(std::uint64_t& up, std::uint64_t& down) override {
    up = 11;
    down = 22;
  }
  std::string GetCoreVersion() override { return "1.8.4"; }
  int GetServerDelay(const std::string&, const std::string&) override { return 120; }
  int GetConnectedServerDelay(const std::string&) override { return 80; }
  std::uint16_t SocksPort() override { return 10807; }

  // Set to false to make the engine see a failed proxy start.
  std::atomic<bool> start_result{true};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  // Written only inside Start and read by the tests after the engine has returned.
  std::string last_configuration;

 private:
  CallGuard& guard_;
};

// The TUN session's run thread ends on Stop and ForceStop, and then runs the exit callback on
// that thread, as the real session does. A thread that ForceStop ended is joined, at the
// latest, by the next Start, Stop or the destruction, as in the real session; this one holds its
// callback until that join, so that the late callback lands inside the next Start every time.
class FakeTunSession final : public TunSession {
 public:
  explicit FakeTunSession(CallGuard& guard) : guard_(guard) {}
  // Joining here ends a thread that ForceStop left parked, which then runs the exit callback
  // during destruction.
  ~FakeTunSession() override { Join(); }

  std::string Start(const std::string&) override {
    guard_.Enter();
    ++starts;
    // A nonempty start_error fails Start with that text and launches no thread.
    std::string result = start_error;
    if (result.empty()) {
      // Joining first ends a thread that an earlier ForceStop left waiting, so its exit callback
      // runs here, inside the engine's next Start.
      Join();
      {
        std::lock_guard lock(mutex_);
        // The flags are reset only after the old thread is joined, so the new thread waits for its
        // own end request and join.
        end_requested_ = false;
        joining_ = false;
      }
      // Read once, outside the thread, so a later change does not affect a run already launched.
      const bool at_once = ends_at_once.load();
      thread_ = std::thread([this, at_once] {
        if (!at_once) {
          std::unique_lock lock(mutex_);
          // A normal run waits until an end was requested and someone is joining, so ForceStop's
          // request alone leaves it parked.
          changed_.wait(lock, [this] { return end_requested_ && joining_; });
        }
        // The callback runs on the run thread, as in the real session.
        if (exit_callback_) exit_callback_();
      });
      // A session that fails at once: its thread has ended, callback and all, before Start
      // returns.
      if (at_once) thread_.join();
    }
    guard_.Leave();
    return result;
  }
  void Stop() override {
    guard_.Enter();
    ++stops;
    // Stop both requests the end and joins, so the exit callback has run before Stop returns.
    RequestEnd();
    Join();
    guard_.Leave();
  }
  // Only requests the end; the thread stays parked until the next Start, Stop or destruction joins
  // it.
  void ForceStop() override {
    guard_.Enter();
    ++force_stops;
    RequestEnd();  // not joined
    guard_.Leave();
  }
  void GetStats(std::uint64_t& up, std::uint64_t& down) override {
    up = 33;
    down = 44;
  }
  bool IsTunnelReady() override { return tunnel_ready; }
  bool IsAdapterPresent() override { return adapter_present; }
  void SetExitCallback(std::function<void()> callback) override {
    exit_callback_ = std::move(callback);
  }

  // Ends the run thread as a crash of its child would.
  void EndOnItsOwn() {
    // Requesting and joining here ends the thread and runs its callback before this returns, with
    // no engine call involved.
    RequestEnd();
    Join();
  }

  std::string start_error;
  // When true, Start joins its own new thread before returning, so the exit callback has already
  // run.
  std::atomic<bool> ends_at_once{false};
  // Values the engine passes on in TUN mode; the fake's defaults are not ready and present.
  std::atomic<bool> tunnel_ready{false};
  std::atomic<bool> adapter_present{true};
  std::atomic<int> starts{0}, stops{0}, force_stops{0};

 private:
  void RequestEnd() {
    {
      std::lock_guard lock(mutex_);
      end_requested_ = true;
    }
    changed_.notify_all();
  }
  void Join() {
    {
      std::lock_guard lock(mutex_);
      // joining_ is set even when no thread exists; Start clears it again before launching one.
      joining_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CallGuard& guard_;
  // Set by the engine through SetExitCallback and called from the run thread without holding
  // mutex_.
  std::function<void()> exit_callback_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and only together release a waiting run thread.
  bool end_requested_ = false;
  bool joining_ = false;
  std::thread thread_;
};

class VpnEngineTest : public ::testing::Test {
 protected:
  // Raw pointers to the fakes are kept before ownership passes to the engine; they stay valid as
  // long as engine_ lives.
  VpnEngineTest() {
    auto proxy = std::make_unique<FakeProxySession>(guard_);
    auto tun = std::make_unique<FakeTunSession>(guard_);
    proxy_ = proxy.get();
    tun_ = tun.get();
    engine_ = std::make_unique<VpnEngine>(std::move(proxy), std::move(tun));
  }

  // Declared first, so it is destroyed last and outlives the engine and the fakes that refer to
  // it.
  CallGuard guard_;
  FakeProxySession* proxy_ = nullptr;
  FakeTunSession* tun_ = nullptr;
  std::unique_ptr<VpnEngine> engine_;
};

TEST_F(VpnEngineTest, RejectsConfigurationsThatCannotBeJson) {
  // None of these is an object or array after blanks; NUL and 0xff before a brace are not skipped
  // as blanks.
  const std::string cases[] = {"",       "   ",  "\t\r\n \n",           "abc",
                               "\"{}\"", "  x{", std::string("\0{", 2), "\xff{"};
  for (const std::string& configuration : cases) {
    testing::CapturedDiagnostics diagnostics;
    std::string error;
    EXPECT_FALSE(engine_->Start(configuration, false, &error));
    EXPECT_EQ(error, kInvalidMessage);
    // The same message goes to the caller and, as the only diagnostic line, to the log.
    EXPECT_EQ(diagnostics.Lines(), std::vector<std::string>{kInvalidMessage});
    EXPECT_FALSE(engine_->IsRunning());
  }
  // No fake was ever started, so rejection happens before either session is called.
  EXPECT_EQ(tun_->starts, 0);
  EXPECT_EQ(proxy_->starts, 0);
}

TEST_F(VpnEngineTest, AcceptsObjectsAndArraysAfterBlanks) {
  for (const std::string& configuration : {std::string(" \r\n\t{}"), std::string("[]")}) {
    EXPECT_TRUE(engine_->Start(configuration, true));
    // The proxy session receives the configuration unchanged, leading blanks included.
    EXPECT_EQ(proxy_->last_configuration, configuration);
  }
}

TEST_F(VpnEngineTest, ProxyModeStartsTheProxySession) {
  testing::CapturedDiagnostics diagnostics;
  EXPECT_TRUE(engine_->Start(kValid, true, nullptr));
  EXPECT_TRUE(engine_->IsRunning());
  // Proxy mode reports the tunnel ready and no adapter whatever the TUN fake says, and its
  // adapter_present is true.
  EXPECT_TRUE(engine_->IsTunnelReady());
  EXPECT_FALSE(engine_->IsAdapterPresent()) << "proxy mode has no adapter, even if one exists";
  std::uint64_t up = 0, down = 0;
  engine_->GetStats(up, down);
  EXPECT_EQ(up, 11u);
  EXPECT_EQ(down, 22u);
  EXPECT_EQ(engine_->GetConnectedServerDelay("http://x"), 80);
  EXPECT_EQ(engine_->ProxySocksPort(), 10807);
  // A successful proxy start writes no diagnostic line.
  EXPECT_TRUE(diagnostics.Lines().empty());
  engine_->Stop();
  EXPECT_EQ(engine_->ProxySocksPort(), 0) << "the session's port belongs to a running session";
}

TEST_F(VpnEngineTest, AFailedProxyStartGivesTheFixedAdvice) {
  proxy_->start_result = false;
  testing::CapturedDiagnostics diagnostics;
  std::string error;
  EXPECT_FALSE(engine_->Start(kValid, true, &error));
  // The proxy session's Start only returns false, so this fixed text is what the caller and the
  // log get.
  const std::string advice =
      "Could not start proxy mode. Ensure xray.exe is in the xray folder next to corvane.exe.";
  EXPECT_EQ(error, advice);
  EXPECT_EQ(diagnostics.Lines(), std::vector<std::string>{advice});
  EXPECT_FALSE(engine_->IsRunning());
  EXPECT_EQ(engine_->ProxySocksPort(), 0);
}

TEST_F(VpnEngineTest, TunModeReportsTheSessionsReadinessAndError) {
  testing::CapturedDiagnostics diagnostics;
  EXPECT_TRUE(engine_->Start(kValid, false));
  // TUN mode logs this line before starting the session, even when the start succeeds.
  EXPECT_EQ(diagnostics.Lines(), std::vector<std::string>{"Starting VPN mode with Tun2Socks..."});
  EXPECT_TRUE(engine_->IsRunning());
  EXPECT_FALSE(engine_->IsTunnelReady());
  tun_->tunnel_ready = true;
  // Readiness is read from the session on each call rather than fixed at start.
  EXPECT_TRUE(engine_->IsTunnelReady());
  EXPECT_TRUE(engine_->IsAdapterPresent());
  // In TUN mode the connected-server delay is -1, not the proxy fake's 80.
  EXPECT_EQ(engine_->GetConnectedServerDelay("http://x"), -1);
  EXPECT_EQ(engine_->ProxySocksPort(), 0) << "TUN mode has no SOCKS port of the proxy session";
  std::uint64_t up = 0, down = 0;
  engine_->GetStats(up, down);
  EXPECT_EQ(up, 33u);

  engine_->Stop();
  // The TUN session's error text passes through unchanged to the caller and to the last diagnostic
  // line.
  tun_->start_error = "Failed to write temporary config file.";
  std::string error;
  EXPECT_FALSE(engine_->Start(kValid, false, &error));
  EXPECT_EQ(error, "Failed to write temporary config file.");
  EXPECT_EQ(diagnostics.Lines().back(), "Failed to write temporary config file.");
  EXPECT_FALSE(engine_->IsRunning());
}

TEST_F(VpnEngineTest, ARejectedConfigurationStillStopsTheRunningSession) {
  ASSERT_TRUE(engine_->Start(kValid, true));
  // The running proxy session is stopped before the configuration is checked, so a rejected start
  // leaves nothing running.
  EXPECT_FALSE(engine_->Start("not json", false));
  EXPECT_EQ(proxy_->stops, 1);
  EXPECT_FALSE(engine_->IsRunning());
  // The mode stays the stopped session's: proxy mode answers the delay question.
  EXPECT_EQ(engine_->GetConnectedServerDelay("http://x"), 80);
}

TEST_F(VpnEngineTest, SwitchingModesStopsThePreviousSession) {
  ASSERT_TRUE(engine_->Start(kValid, false));
  ASSERT_TRUE(engine_->Start(kValid, true));
  // Each mode switch stops the previous mode's session exactly once.
  EXPECT_EQ(tun_->stops, 1);
  ASSERT_TRUE(engine_->Start(kValid, false));
  EXPECT_EQ(proxy_->stops, 1);
}

TEST_F(VpnEngineTest, ForceCleanupAlwaysAddressesTheTunSession) {
  ASSERT_TRUE(engine_->Start(kValid, true));
  // ForceCleanup force-stops the TUN session even in proxy mode and never calls the proxy
  // session's Stop, yet running is cleared.
  engine_->ForceCleanup();
  EXPECT_FALSE(engine_->IsRunning());
  EXPECT_EQ(tun_->force_stops, 1);
  EXPECT_EQ(proxy_->stops, 0);
}

TEST_F(VpnEngineTest, TheEndOfTheRunThreadClearsRunningAndCallsBack) {
  std::atomic<int> calls{0};
  std::atomic<bool> running_seen_in_callback{true};
  engine_->SetUnexpectedExitCallback([&] {
    running_seen_in_callback = engine_->IsRunning();
    ++calls;
  });
  ASSERT_TRUE(engine_->Start(kValid, false));
  tun_->EndOnItsOwn();
  // EndOnItsOwn returns only after the callback ran on the run thread, so the count can be checked
  // at once.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(running_seen_in_callback) << "running is cleared before the callback";
  EXPECT_FALSE(engine_->IsRunning());

  // A requested stop ends the thread too; the callback owner tells the two apart.
  ASSERT_TRUE(engine_->Start(kValid, false));
  // Stop joins the thread, which relays its end, so requested stops count too.
  engine_->Stop();
  EXPECT_EQ(calls, 2);
}

TEST_F(VpnEngineTest, WithoutACallbackTheEndStillClearsRunning) {
  ASSERT_TRUE(engine_->Start(kValid, false));
  tun_->EndOnItsOwn();
  // The engine clears running on the thread's end even when no callback is set.
  EXPECT_FALSE(engine_->IsRunning());
}

TEST_F(VpnEngineTest, ASessionThatEndsAtOnceLeavesRunningClear) {
  std::atomic<int> calls{0};
  engine_->SetUnexpectedExitCallback([&] { ++calls; });
  tun_->ends_at_once = true;
  // With ends_at_once the exit callback runs inside the session's Start, before the engine's Start
  // returns.
  EXPECT_TRUE(engine_->Start(kValid, false)) << "the run thread was launched";
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(engine_->IsRunning()) << "the run's end came before Start returned";
}

TEST_F(VpnEngineTest, AnEarlierRunEndingLateLeavesTheNewSessionRunning) {
  std::atomic<int> calls{0};
  engine_->SetUnexpectedExitCallback([&] { ++calls; });
  ASSERT_TRUE(engine_->Start(kValid, false));
  engine_->ForceCleanup();  // the run thread finishes by itself, here inside the next Start
  EXPECT_EQ(calls, 0);
  // The parked thread is released by the session's Join inside this Start, and the engine must
  // count its end against the force-stopped run only.
  ASSERT_TRUE(engine_->Start(kValid, false));
  EXPECT_EQ(calls, 1) << "the earlier run ended inside this Start";
  EXPECT_TRUE(engine_->IsRunning()) << "its end is not the new session's";
  engine_->Stop();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(engine_->IsRunning());
}

TEST_F(VpnEngineTest, AnEarlierRunEndingDuringAProxySessionLeavesItRunning) {
  ASSERT_TRUE(engine_->Start(kValid, false));
  engine_->ForceCleanup();
  ASSERT_TRUE(engine_->Start(kValid, true));
  // The parked thread of the earlier TUN run ends while the proxy session runs; that end must not
  // clear running.
  tun_->EndOnItsOwn();
  EXPECT_TRUE(engine_->IsRunning());
  EXPECT_TRUE(engine_->IsTunnelReady());
}

TEST_F(VpnEngineTest, ControlCallsFromManyThreadsNeverOverlap) {
  std::atomic<int> callbacks{0};
  engine_->SetUnexpectedExitCallback([&] { ++callbacks; });
  std::vector<std::thread> threads;
  // Four threads of 40 iterations cycle through the four control calls with shifted phases, so
  // every kind of call meets the others, with GetStats and IsTunnelReady in between.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 40; ++i) {
        switch ((t + i) % 4) {
          case 0:
            engine_->Start(kValid, false);
            break;
          case 1:
            engine_->Start(kValid, true);
            break;
          case 2:
            engine_->Stop();
            break;
          default:
            engine_->ForceCleanup();
            break;
        }
        std::uint64_t up = 0, down = 0;
        engine_->GetStats(up, down);
        engine_->IsTunnelReady();
      }
    });
  }
  // The callback is replaced while relays may run.
  for (int i = 0; i < 40; ++i) engine_->SetUnexpectedExitCallback([&] { ++callbacks; });
  for (auto& thread : threads) thread.join();
  // The fakes' guard never saw two control calls inside the sessions at once.
  EXPECT_FALSE(guard_.overlapped);
  engine_->Stop();
  // Clearing the callback before the local counter leaves scope keeps a later relayed end, such as
  // the join when the fixture destroys the session, away from it.
  engine_->SetUnexpectedExitCallback(nullptr);
}

// What an unclean exit left is undone before each session starts, after the previous session
// has been stopped: the replay then never undoes a change of a session still running.
TEST(VpnEngineLeftovers, AreReplayedBeforeEachSessionStarts) {
  CallGuard guard;
  auto proxy = std::make_unique<FakeProxySession>(guard);
  auto tun = std::make_unique<FakeTunSession>(guard);
  FakeProxySession* proxy_session = proxy.get();
  FakeTunSession* tun_session = tun.get();
  std::vector<std::string> order;
  // The third argument is the leftover replay; it records how many stops and starts of both
  // sessions came before each call.
  VpnEngine engine(std::move(proxy), std::move(tun), [&] {
    order.push_back("replay after " + std::to_string(tun_session->stops + proxy_session->stops) +
                    " stops, " + std::to_string(tun_session->starts + proxy_session->starts) +
                    " starts");
  });
  EXPECT_TRUE(engine.Start(kValid, true));
  EXPECT_TRUE(engine.Start(kValid, false));
  EXPECT_FALSE(engine.Start("not json", false));
  // One replay per accepted start: the first before anything, the second after the proxy session's
  // stop and before the TUN start; the rejected configuration stops the TUN session but triggers
  // no replay.
  EXPECT_EQ(order, (std::vector<std::string>{"replay after 0 stops, 0 starts",
                                             "replay after 1 stops, 1 starts"}));
  engine.Stop();
}

TEST(VpnEngineAbsentSessions, AnswerAsAbsent) {
  VpnEngine engine(nullptr, nullptr);
  testing::CapturedDiagnostics diagnostics;
  std::string error;
  // With null sessions every start fails with a message naming the mode's service.
  EXPECT_FALSE(engine.Start(kValid, true, &error));
  EXPECT_EQ(error, "Proxy service is unavailable.");
  EXPECT_FALSE(engine.Start(kValid, false, &error));
  EXPECT_EQ(error, "VPN service is unavailable.");
  EXPECT_FALSE(engine.Start(kValid, false, nullptr));
  // TUN mode logs its starting line before finding the session missing, proxy mode does not, and a
  // null error pointer still logs.
  EXPECT_EQ(diagnostics.Lines(),
            (std::vector<std::string>{
                "Proxy service is unavailable.", "Starting VPN mode with Tun2Socks...",
                "VPN service is unavailable.", "Starting VPN mode with Tun2Socks...",
                "VPN service is unavailable."}));
  EXPECT_FALSE(engine.IsRunning());
  EXPECT_FALSE(engine.IsTunnelReady());
  EXPECT_FALSE(engine.IsAdapterPresent());
  // Queries fall back to "Unknown", -1 and zero counters, overwriting the caller's values of 5.
  EXPECT_EQ(engine.GetCoreVersion(), "Unknown");
  EXPECT_EQ(engine.GetServerDelay(kValid, "http://x"), -1);
  EXPECT_EQ(engine.GetConnectedServerDelay("http://x"), -1);
  std::uint64_t up = 5, down = 5;
  engine.GetStats(up, down);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);
  // Stop and ForceCleanup must also be callable when there are no sessions.
  engine.Stop();
  engine.ForceCleanup();
}

}  // namespace
}  // namespace corvane
