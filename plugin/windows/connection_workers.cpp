/*
 * Runs the plugin's connect, restart, disconnect and delay calls on detached threads and answers
 * each call on the platform thread through the shared state. Connect and Restart choose a route
 * and go through StartAndSettle. It checks elevation, starts the route, then, under connect_mutex,
 * compares the generation read before the start with the current one. Disconnect and Restart raise
 * the generation, so a start that finishes after either is stopped again. A start that holds marks
 * the state connected and restarts the status timer.
 */
#include "connection_workers.h"

#include <thread>
#include <utility>

#include "connection_route.h"
#include "corvane/engine/vpn_engine.h"
#include "plugin_log.h"

namespace corvane::plugin {

using flutter::EncodableValue;

namespace {

constexpr char kElevationRequiredMessage[] =
    "Administrator permission is required to create the VPN tunnel. Approve the UAC prompt when "
    "Corvane asks for elevation.";
constexpr char kConnectFailedMessage[] =
    "Could not start VPN. Ensure the xray folder is next to corvane.exe.";
constexpr char kRestartFailedMessage[] = "Could not restart VPN.";

// Answers on the platform thread; nothing once the plugin is gone.
void AnswerLater(const std::shared_ptr<PluginState>& state, SharedResult result,
                 std::function<void(PluginState::Result&)> answer) {
  // The lambda holds the state by shared pointer, so it stays valid until the task runs; Answer
  // drops the reply once the state is retired.
  state->RunOnUIThread([state, result = std::move(result), answer = std::move(answer)] {
    state->Answer(*result, answer);
  });
}

// The call's success value is the bool false, used for a kept start, an undone start and a
// disconnect alike.
void AnswerFalse(const std::shared_ptr<PluginState>& state, SharedResult result) {
  AnswerLater(state, std::move(result),
              [](PluginState::Result& answer) { answer.Success(EncodableValue(false)); });
}

void AnswerError(const std::shared_ptr<PluginState>& state, SharedResult result, std::string code,
                 std::string message) {
  AnswerLater(state, std::move(result),
              [code = std::move(code), message = std::move(message)](PluginState::Result& answer) {
                answer.Error(code, message);
              });
}

// A route that fails without text gets the caller's message, e.g. an empty error on connect
// becomes kConnectFailedMessage.
std::string OrDefault(const std::string& text, const char* fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// Connected from now on, with a fresh timer.
void BecomeConnected(PluginState& state) {
  // Set before the timer starts, because TimerLoop runs only while is_connected holds;
  // MarkConnectedNow comes first so the first tick's duration counts from now.
  state.is_connected = true;
  state.MarkConnectedNow();
  state.StopStatusTimer();
  state.StartStatusTimer();
}

// How a connect and a restart differ once their route is chosen: their lines and the text of a
// failure without one of its own. Null lines are not logged.
struct StartWords {
  const char* failed_log_prefix;
  const char* started_log;
  const char* aborted_log;
  const char* failed_message;
};

constexpr StartWords kConnectWords = {"Xray failed to start: ", "Xray started successfully",
                                      "Start aborted: disconnect requested during connect",
                                      kConnectFailedMessage};
// With null lines, a restart logs nothing on failure or success, only when it is undone.
constexpr StartWords kRestartWords = {nullptr, nullptr,
                                      "Restart aborted: disconnect requested during restart",
                                      kRestartFailedMessage};

// The elevation check, the start and its outcome, common to connect and restart. A start that
// finishes after a disconnect, a restart or the plugin's end is undone.
void StartAndSettle(const std::shared_ptr<PluginState>& state, ConnectionRoute& route,
                    const std::string& configuration, bool proxy_only, std::int64_t generation,
                    SharedResult result, const StartWords& words) {
  // Checked before any state is sent, so a refused connect never shows as connecting.
  if (route.NeedsElevation() && !state->connections.is_elevated()) {
    AnswerError(state, std::move(result), "ELEVATION_REQUIRED", kElevationRequiredMessage);
    return;
  }
  // Sent before Start, which may block for a while, e.g. the service route's wait for the SOCKS
  // port.
  state->SendState(PluginState::kConnecting);
  std::string error;
  const bool started = route.Start(configuration, proxy_only, error);
  // Taken only after Start, so a blocking start holds no lock; the generation check and the state
  // change happen together under the mutex Restart also uses to raise the generation.
  std::lock_guard<std::mutex> lock(state->connect_mutex);
  if (!started) {
    if (words.failed_log_prefix) LogMessage(words.failed_log_prefix + error);
    state->is_connected = false;
    state->SendState(PluginState::kDisconnected);
    AnswerError(state, std::move(result), "START_FAILED", OrDefault(error, words.failed_message));
    return;
  }
  // Example: Connect read generation 3, a Disconnect meanwhile made it 4, so this start is stopped
  // and answered false.
  if (state->connection_generation == generation && !state->retired()) {
    if (words.started_log) LogMessage(words.started_log);
    BecomeConnected(*state);
    AnswerFalse(state, std::move(result));
    return;
  }
  LogMessage(words.aborted_log);
  route.Stop();
  state->is_connected = false;
  state->SendState(PluginState::kDisconnected);
  AnswerFalse(state, std::move(result));
}

void Connect(std::shared_ptr<PluginState> state, std::string configuration, bool proxy_only,
             SharedResult result) {
  // Read before the start; any Disconnect or Restart that raises it from here on makes
  // StartAndSettle undo this start.
  const std::int64_t generation = state->connection_generation;
  LogMessage("Starting Xray...");
  // A fresh route for each call, chosen by whether the tunnel service is installed at this moment.
  auto route = state->connections.choose_route();
  StartAndSettle(state, *route, configuration, proxy_only, generation, std::move(result),
                 kConnectWords);
}

void Restart(std::shared_ptr<PluginState> state, std::string configuration, bool proxy_only,
             SharedResult result) {
  auto route = state->connections.choose_route();
  std::int64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(state->connect_mutex);
    // Raised under connect_mutex so a connect or restart still in flight sees a mismatch and
    // undoes its own start.
    generation = ++state->connection_generation;
    state->StopStatusTimer();
    state->is_connected = false;
    state->ResetCounters(false);
  }
  // Stopped outside the lock, since a stop may block.
  route->Stop();
  LogMessage("Restarting Xray (stop + start)...");
  StartAndSettle(state, *route, configuration, proxy_only, generation, std::move(result),
                 kRestartWords);
}

void Disconnect(std::shared_ptr<PluginState> state, SharedResult result) {
  auto route = state->connections.choose_route();
  // Raised first so any connect or restart still starting is marked stale before the route is torn
  // down.
  ++state->connection_generation;
  state->StopStatusTimer();
  state->is_connected = false;
  // Clears the connect time too; the second reset after the route's disconnect zeroes the counters
  // again and leaves the time at 0.
  state->ResetCounters(true);
  route->Disconnect();
  state->ResetCounters(false);
  state->SendState(PluginState::kDisconnected);
  AnswerFalse(state, std::move(result));
}

// Answers on the calling worker thread, not through the platform-thread queue; Answer still drops
// it after retirement.
void AnswerDelay(PluginState& state, PluginState::Result& result, int delay) {
  state.Answer(result,
               [delay](PluginState::Result& answer) { answer.Success(EncodableValue(delay)); });
}

}  // namespace

// Detached: the thread owns its shared state pointer, so nothing joins it.
void StartConnectWorker(std::shared_ptr<PluginState> state, std::string configuration,
                        bool proxy_only, SharedResult result) {
  std::thread(Connect, std::move(state), std::move(configuration), proxy_only, std::move(result))
      .detach();
}

void StartRestartWorker(std::shared_ptr<PluginState> state, std::string configuration,
                        bool proxy_only, SharedResult result) {
  std::thread(Restart, std::move(state), std::move(configuration), proxy_only, std::move(result))
      .detach();
}

void StartDisconnectWorker(std::shared_ptr<PluginState> state, SharedResult result) {
  std::thread(Disconnect, std::move(state), std::move(result)).detach();
}

// The result moves into the thread, which answers it itself once the engine's delay measurement
// returns.
void StartServerDelayWorker(std::shared_ptr<PluginState> state, std::string configuration,
                            std::string url, std::unique_ptr<PluginState::Result> result) {
  std::thread([state = std::move(state), configuration = std::move(configuration),
               url = std::move(url), result = std::move(result)] {
    AnswerDelay(*state, *result, VpnEngine::Instance().GetServerDelay(configuration, url));
  }).detach();
}

void StartConnectedDelayWorker(std::shared_ptr<PluginState> state, std::string url,
                               std::unique_ptr<PluginState::Result> result) {
  std::thread([state = std::move(state), url = std::move(url), result = std::move(result)] {
    AnswerDelay(*state, *result, VpnEngine::Instance().GetConnectedServerDelay(url));
  }).detach();
}

void OnVpnUnexpectedExit(PluginState& state) {
  // exchange lets only one caller tear down; a second report, or one after a disconnect already
  // cleared the flag, returns at once.
  if (!state.is_connected.exchange(false)) return;
  LogMessage("VPN worker exited unexpectedly \u2014 notifying Flutter");
  state.StopStatusTimer();
  state.ResetCounters(true);
  state.SendState(PluginState::kDisconnected);
}

}  // namespace corvane::plugin
