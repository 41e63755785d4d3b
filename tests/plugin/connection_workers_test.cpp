// The connection workers and the status arithmetic on the shared plugin state, with a scripted
// route: the answers and status lists of every outcome, the generation rule, and a worker that
// ends after the plugin is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_workers.h"
#include "corvane/engine/tunnel_log.h"
#include "plugin_state.h"

namespace corvane::plugin {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;
using namespace std::chrono_literals;

// What a test waits for, bounded.
class Record {
 public:
  // Waits on the condition variable with the mutex held, so the predicate may read Observed fields
  // directly; the predicate overload absorbs spurious wakeups, and the result is false only when
  // the limit passes with the predicate still false.
  template <typename Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return predicate(); });
  }
  // Runs the change under the mutex, then wakes every waiter after the lock is released. Any field
  // a WaitFor predicate reads must be changed through here, or that waiter is never woken and only
  // the time limit ends its wait.
  template <typename Change>
  void Update(Change change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  // Exposed so a test can copy or read the fields as one consistent snapshot outside WaitFor.
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Shared through shared_ptr by the fixture, every RecordingResult, the RecordingSink and every
// ScriptedRoute, so it stays alive even when the plugin state goes first. Every field is guarded
// by the record's mutex.
struct Observed {
  Record record;
  std::vector<std::string> answers;  // "false", "CODE: message", ...
  std::vector<std::string> states;   // last element of every status list
  std::vector<EncodableList> lists;
  // Counts the Start calls that were entered, which lets a test act while a start is known to be
  // blocked.
  int starts_entered = 0;
  int stops = 0;
  int disconnects = 0;
  // Gate for ScriptedRoute::Start; it is set either at Make or by ReleaseStart.
  bool release_start = false;
  // Raised by each ScriptedRoute constructor and lowered by its destructor, so zero after a worker
  // has run means its route is destroyed.
  int routes_alive = 0;

  std::vector<std::string> Answers() {
    std::lock_guard<std::mutex> lock(record.mutex());
    return answers;
  }
  std::vector<std::string> States() {
    std::lock_guard<std::mutex> lock(record.mutex());
    return states;
  }
};

class RecordingResult : public PluginState::Result {
 public:
  explicit RecordingResult(std::shared_ptr<Observed> observed) : observed_(std::move(observed)) {}

 protected:
  // A bool is recorded as "true" or "false" and an int as its decimal (42 becomes "42"); null or
  // any other type is recorded as "?".
  void SuccessInternal(const EncodableValue* value) override {
    const bool* flag = value ? std::get_if<bool>(value) : nullptr;
    const int* number = value ? std::get_if<int>(value) : nullptr;
    Add(flag ? (*flag ? "true" : "false") : number ? std::to_string(*number) : "?");
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue* details) override {
    // Errors are recorded in the form "CODE: message", the form the expected answers in the cases
    // use, with " (details)" appended only when details are present.
    Add(code + ": " + message + (details ? " (details)" : ""));
  }
  void NotImplementedInternal() override { Add("not implemented"); }

 private:
  void Add(std::string answer) {
    observed_->record.Update([&] { observed_->answers.push_back(std::move(answer)); });
  }
  std::shared_ptr<Observed> observed_;
};

class RecordingSink : public PluginState::Sink {
 public:
  explicit RecordingSink(std::shared_ptr<Observed> observed) : observed_(std::move(observed)) {}

 protected:
  void SuccessInternal(const EncodableValue* event) override {
    // Every event must be a list whose last element is the state string; otherwise std::get throws
    // std::bad_variant_access.
    const auto& list = std::get<EncodableList>(*event);
    observed_->record.Update([&] {
      observed_->lists.push_back(list);
      observed_->states.push_back(std::get<std::string>(list.back()));
    });
  }
  void ErrorInternal(const std::string&, const std::string&, const EncodableValue*) override {}
  void EndOfStreamInternal() override {}

 private:
  std::shared_ptr<Observed> observed_;
};

// A route whose start waits until the test releases it, then succeeds or fails as scripted.
class ScriptedRoute : public ConnectionRoute {
 public:
  ScriptedRoute(std::shared_ptr<Observed> observed, bool succeed, std::string error)
      : observed_(std::move(observed)), succeed_(succeed), error_(std::move(error)) {
    // Paired with the decrement in the destructor, this keeps routes_alive equal to the number of
    // routes still in existence.
    observed_->record.Update([&] { ++observed_->routes_alive; });
  }
  ~ScriptedRoute() override {
    observed_->record.Update([&] { --observed_->routes_alive; });
  }
  // Always reports that elevation is needed, so Script::elevated alone decides the unelevated
  // cases, which expect ELEVATION_REQUIRED and no CONNECTING.
  bool NeedsElevation() const override { return true; }
  bool Start(const std::string&, bool, std::string& error) override {
    observed_->record.Update([&] { ++observed_->starts_entered; });
    // Blocks until release_start is set. The result is ignored, so after 30 s the start goes on
    // anyway and returns the scripted outcome.
    observed_->record.WaitFor([&] { return observed_->release_start; }, 30s);
    error = error_;
    return succeed_;
  }
  // Counts the calls that undo a started connection; tests check it after a start has been aborted
  // or abandoned.
  void Stop() override {
    observed_->record.Update([&] { ++observed_->stops; });
  }
  void Disconnect() override {
    observed_->record.Update([&] { ++observed_->disconnects; });
  }

 private:
  std::shared_ptr<Observed> observed_;
  bool succeed_;
  std::string error_;
};

// Cases fill the fields in order: {elevated, start_succeeds, start_error, release_at_once}. The
// defaults describe an elevated start that succeeds at once.
struct Script {
  bool elevated = true;
  bool start_succeeds = true;
  std::string start_error;
  bool release_at_once = true;
};

class ConnectionWorkersTest : public ::testing::Test {
 protected:
  // Each factory call creates a new ScriptedRoute sharing this test's Observed. The reading and
  // clock lambdas capture this, so a later assignment to reading_ or now_ takes effect. Listen
  // then sends the initial list, which is why every expected state list starts with DISCONNECTED.
  void Make(Script setup, std::chrono::milliseconds tick = 20ms) {
    // Set before the state exists so that a start which begins at once already finds the gate in
    // its scripted position.
    observed_->release_start = setup.release_at_once;
    // Copied so the factory holds its own reference to this Observed, even after a later case
    // replaces observed_.
    auto observed = observed_;
    state_ = std::make_shared<PluginState>(
        PluginState::Connections{[observed, setup]() -> std::unique_ptr<ConnectionRoute> {
                                   return std::make_unique<ScriptedRoute>(
                                       observed, setup.start_succeeds, setup.start_error);
                                 },
                                 [elevated = setup.elevated] { return elevated; }},
        [this] { return reading_(); }, [this] { return now_.load(); }, tick);
    state_->Listen(std::make_unique<RecordingSink>(observed_), [] { return false; });
  }

  std::shared_ptr<PluginState::Result> NewResult() {
    return std::make_shared<RecordingResult>(observed_);
  }

  bool WaitAnswers(std::size_t count) {
    return observed_->record.WaitFor([&] { return observed_->answers.size() >= count; });
  }
  // All routes made by workers are gone: every worker has ended.
  bool WaitWorkersEnded() {
    return observed_->record.WaitFor([&] { return observed_->routes_alive == 0; });
  }
  void ReleaseStart() {
    observed_->record.Update([&] { observed_->release_start = true; });
  }

  std::vector<std::string> TunnelLogRecords() {
    // Copied under log_mutex_ because the sink may append from worker threads.
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_records_;
  }

  // Declared before log_sink_ so both exist before the sink can be called and are destroyed after
  // it is.
  std::mutex log_mutex_;
  std::vector<std::string> log_records_;
  // The plugin's lines reach the tunnel log with its prefix; here they are kept for the test.
  ScopedTunnelLogSink log_sink_{[this](std::string_view record) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_records_.emplace_back(record);
  }};
  std::shared_ptr<Observed> observed_ = std::make_shared<Observed>();
  // Defaults to zero totals and not ready; tests that need traffic assign their own lambda before
  // Make or between ticks.
  std::function<ConnectionReading()> reading_ = [] {
    return ConnectionReading{true, true, 0, 0, false};
  };
  // Atomic because the timer thread reads it while the test writes it. Its values are nanoseconds:
  // 59'900'000'000 is 59.9 s.
  std::atomic<std::int64_t> now_{0};
  std::shared_ptr<PluginState> state_;
};

TEST_F(ConnectionWorkersTest, OutcomesOfConnectAndRestart) {
  struct Case {
    const char* name;
    bool restart;
    Script setup;
    std::vector<std::string> states;  // after the initial DISCONNECTED
    std::string answer;
    bool connected;
  };
  const char* kElevation =
      "ELEVATION_REQUIRED: Administrator permission is required to create the VPN tunnel. "
      "Approve the UAC prompt when Corvane asks for elevation.";
  // A successful connect or restart answers the boolean false. When a start fails with an empty
  // error, the worker's own message is used, and it differs between connect and restart.
  const std::vector<Case> cases = {
      {"connect", false, {}, {"CONNECTING"}, "false", true},
      {"restart", true, {}, {"CONNECTING"}, "false", true},
      {"connect unelevated", false, {false, true, "", true}, {}, kElevation, false},
      {"restart unelevated", true, {false, true, "", true}, {}, kElevation, false},
      {"connect fails",
       false,
       {true, false, "core said no", true},
       {"CONNECTING", "DISCONNECTED"},
       "START_FAILED: core said no",
       false},
      {"connect fails silently",
       false,
       {true, false, "", true},
       {"CONNECTING", "DISCONNECTED"},
       "START_FAILED: Could not start VPN. Ensure the xray folder is next to corvane.exe.",
       false},
      {"restart fails silently",
       true,
       {true, false, "", true},
       {"CONNECTING", "DISCONNECTED"},
       "START_FAILED: Could not restart VPN.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before Make so the factory, sink and results of this case share a fresh Observed
    // with zero counters.
    observed_ = std::make_shared<Observed>();
    Make(c.setup);
    if (c.restart) {
      StartRestartWorker(state_, "config", false, NewResult());
    } else {
      StartConnectWorker(state_, "config", true, NewResult());
    }
    ASSERT_TRUE(WaitAnswers(1));
    // Waiting for the routes to be gone as well as for the answer ensures every transition list
    // has been sent before the states are compared.
    ASSERT_TRUE(WaitWorkersEnded());
    std::vector<std::string> expected_states = {"DISCONNECTED"};
    expected_states.insert(expected_states.end(), c.states.begin(), c.states.end());
    // A connected state's timer may already have sent periodic lists; the transitions come first.
    std::vector<std::string> states = observed_->States();
    // Truncated to the expected length, which drops any extra lists a connected state's timer
    // sent. A missing transition still leaves the vector shorter, and the comparison fails.
    states.resize(std::min(states.size(), expected_states.size()));
    EXPECT_EQ(states, expected_states);
    EXPECT_EQ(observed_->Answers(), std::vector<std::string>{c.answer});
    EXPECT_EQ(state_->is_connected.load(), c.connected);
    // Retired and released in the same order the plugin uses, before the next case replaces
    // state_.
    state_->Retire();
    state_->ReleaseListenerAndTasks();
  }
}

TEST_F(ConnectionWorkersTest, DisconnectDuringConnectUndoesTheLateStart) {
  // The start is not released, so it blocks inside ScriptedRoute::Start.
  Make({true, true, "", false});
  StartConnectWorker(state_, "config", false, NewResult());
  // Waiting until Start is entered makes the disconnect arrive during the start rather than before
  // it.
  ASSERT_TRUE(observed_->record.WaitFor([&] { return observed_->starts_entered == 1; }));
  StartDisconnectWorker(state_, NewResult());
  // The disconnect answers while the start still runs.
  ASSERT_TRUE(WaitAnswers(1));
  EXPECT_EQ(observed_->States(),
            (std::vector<std::string>{"DISCONNECTED", "CONNECTING", "DISCONNECTED"}));
  // The connect worker now sees its start succeed after a disconnect was requested. It undoes that
  // start, hence the single stop, the second "false" answer and the fourth list.
  ReleaseStart();
  ASSERT_TRUE(WaitAnswers(2));
  ASSERT_TRUE(WaitWorkersEnded());
  EXPECT_EQ(observed_->Answers(), (std::vector<std::string>{"false", "false"}));
  EXPECT_EQ(observed_->States(), (std::vector<std::string>{"DISCONNECTED", "CONNECTING",
                                                           "DISCONNECTED", "DISCONNECTED"}));
  // Held until the end of the test, which works only because every worker has ended and nothing
  // else calls Update.
  std::lock_guard<std::mutex> lock(observed_->record.mutex());
  EXPECT_EQ(observed_->disconnects, 1);
  EXPECT_EQ(observed_->stops, 1);  // the aborting connect stopped what it had started
  EXPECT_FALSE(state_->is_connected);
  const std::vector<std::string> records = TunnelLogRecords();
  EXPECT_NE(std::find(records.begin(), records.end(),
                      "[plugin] Start aborted: disconnect requested during connect"),
            records.end());
}

TEST_F(ConnectionWorkersTest, AWorkerThatEndsAfterThePluginIsGoneAnswersAndSendsNothing) {
  Make({true, true, "", false});
  StartConnectWorker(state_, "config", false, NewResult());
  ASSERT_TRUE(observed_->record.WaitFor([&] { return observed_->starts_entered == 1; }));
  // The plugin goes while the start is blocked: its destruction retires the state and drops its
  // own reference; the worker keeps the state alive.
  std::weak_ptr<PluginState> weak = state_;
  state_->Retire();
  state_->ReleaseListenerAndTasks();
  state_.reset();
  // The blocked worker still holds a reference, so the state outlives the plugin's own reference.
  ASSERT_FALSE(weak.expired());
  ReleaseStart();
  ASSERT_TRUE(WaitWorkersEnded());
  // The worker's last reference goes as its thread ends, which nothing signals: polled, bounded.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(weak.expired());
  // A retired state neither answers nor sends lists, so only the initial DISCONNECTED and
  // CONNECTING lists ever arrived.
  EXPECT_TRUE(observed_->Answers().empty());
  EXPECT_EQ(observed_->States(), (std::vector<std::string>{"DISCONNECTED", "CONNECTING"}));
  std::lock_guard<std::mutex> lock(observed_->record.mutex());
  EXPECT_EQ(observed_->stops, 1);  // the connection it made is not left running
}

TEST_F(ConnectionWorkersTest, TicksReportSpeedsAsTheDifferenceOfTotals) {
  std::mutex reading_mutex;
  std::uint64_t up = 100, down = 300;
  bool ready = false;
  // Totals and readiness change under reading_mutex between ticks; the lambda captures these
  // locals by reference.
  reading_ = [&] {
    std::lock_guard<std::mutex> lock(reading_mutex);
    return ConnectionReading{true, true, up, down, ready};
  };
  Make({});
  // Set directly rather than through a connect worker. The expected lists below hold only the
  // initial one and one list for each sending UpdateStatus call.
  state_->is_connected = true;
  now_ = 0;
  // The connection start is marked at now_ = 0, so the elapsed time at 59.9 s is reported as "59",
  // truncated to whole seconds.
  state_->MarkConnectedNow();
  now_ = 59'900'000'000;  // 59.9 s
  // The previous totals are zero, so the speeds equal the totals (100, 300). The reading is not
  // ready, so the state is CONNECTING.
  state_->UpdateStatus();
  {
    std::lock_guard<std::mutex> lock(reading_mutex);
    up = 150;
    down = 700;
    ready = true;
  }
  // Speeds are the differences of the totals: 150 - 100 = 50 and 700 - 300 = 400; now ready, so
  // CONNECTED.
  state_->UpdateStatus();
  reading_ = [] { return ConnectionReading{false, true, 9, 9, true}; };
  state_->UpdateStatus();
  reading_ = [] { return ConnectionReading{true, false, 0, 0, false}; };
  // This reading's second flag is false: an all-zero DISCONNECTED list is sent and is_connected is
  // cleared, so the next call sends nothing.
  state_->UpdateStatus();
  state_->UpdateStatus();  // no longer connected: nothing
  std::lock_guard<std::mutex> lock(observed_->record.mutex());
  auto list = [](std::vector<const char*> items) {
    EncodableList values;
    for (const char* item : items) values.emplace_back(std::string(item));
    return values;
  };
  const std::vector<EncodableList> expected = {
      list({"0", "0", "0", "0", "0", "DISCONNECTED"}),
      list({"59", "100", "300", "100", "300", "CONNECTING"}),
      list({"59", "50", "400", "150", "700", "CONNECTED"}),
      // A failed reading counts as zero totals, not ready.
      list({"59", "-150", "-700", "0", "0", "CONNECTING"}),
      list({"0", "0", "0", "0", "0", "DISCONNECTED"}),
  };
  EXPECT_EQ(observed_->lists, expected);
  EXPECT_FALSE(state_->is_connected);
}

TEST_F(ConnectionWorkersTest, TimerTicksWhileConnectedAndStopsAtOnce) {
  reading_ = [] { return ConnectionReading{true, true, 1, 2, true}; };
  Make({});
  StartConnectWorker(state_, "config", false, NewResult());
  ASSERT_TRUE(WaitAnswers(1));
  ASSERT_TRUE(WaitWorkersEnded());
  // The first three states are the initial list, CONNECTING and CONNECTED; waiting for five
  // ensures the 20 ms timer has ticked at least twice more.
  ASSERT_TRUE(observed_->record.WaitFor([&] { return observed_->states.size() >= 5; }));
  EXPECT_EQ(observed_->States()[2], "CONNECTED");
  const auto before = std::chrono::steady_clock::now();
  state_->StopStatusTimer();
  // The bound shows the stop neither hangs nor waits on a running tick.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  state_->Retire();
  state_->ReleaseListenerAndTasks();
}

// A stop that waited for the tick would take an hour here: it ends the timer's sleep instead.
TEST_F(ConnectionWorkersTest, TheTimerStopsInTheMiddleOfAnHourLongTick) {
  // Atomic because the timer thread counts readings while the test reads the count.
  std::atomic<int> readings{0};
  reading_ = [&readings] {
    ++readings;
    return ConnectionReading{true, true, 1, 2, true};
  };
  Make({}, std::chrono::hours(1));
  StartConnectWorker(state_, "config", false, NewResult());
  ASSERT_TRUE(WaitAnswers(1));
  ASSERT_TRUE(WaitWorkersEnded());
  // CONNECTED comes from the timer's first tick, which read the connection: the timer is asleep
  // until the next, or about to be.
  ASSERT_TRUE(observed_->record.WaitFor([&] { return observed_->states.size() >= 3; }));
  EXPECT_EQ(observed_->States()[2], "CONNECTED");
  const auto before = std::chrono::steady_clock::now();
  state_->StopStatusTimer();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // Exactly one reading means the stop ended the hour-long sleep instead of letting a second tick
  // run.
  EXPECT_EQ(readings.load(), 1) << "no second tick";
  state_->Retire();
  state_->ReleaseListenerAndTasks();
}

TEST_F(ConnectionWorkersTest, UnexpectedExitSendsOneDisconnectedListOnlyWhenConnected) {
  Make({});
  // While not connected, nothing is sent and the state stays unchanged.
  OnVpnUnexpectedExit(*state_);  // not connected: nothing
  state_->is_connected = true;
  OnVpnUnexpectedExit(*state_);
  // The first exit while connected sends one DISCONNECTED list and clears is_connected, so this
  // second exit sends nothing.
  OnVpnUnexpectedExit(*state_);
  EXPECT_EQ(observed_->States(), (std::vector<std::string>{"DISCONNECTED", "DISCONNECTED"}));
  EXPECT_FALSE(state_->is_connected);
}

}  // namespace
}  // namespace corvane::plugin
