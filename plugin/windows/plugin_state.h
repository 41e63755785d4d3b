#pragma once

#include <flutter/encodable_value.h>
#include <flutter/event_sink.h>
#include <flutter/method_result.h>
#include <flutter_windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection_route.h"

namespace corvane::plugin {

// One reading of the connection for a status tick.
struct ConnectionReading {
  // False when the reading could not be taken (the totals then count as 0, not ready).
  bool read = false;
  // False when the connection is known to have ended.
  bool running = true;
  std::uint64_t uplink = 0;
  std::uint64_t downlink = 0;
  bool ready = false;
};

// Everything the plugin shares with its worker, timer and session threads: the connection flags,
// the status counters and sink, the timer, and the queue of work for the platform thread. It is
// shared with every worker, so it outlives the plugin object until the last worker ends; once the
// plugin is gone (Retire) nothing is answered or sent any more.
class PluginState {
 public:
  using Result = flutter::MethodResult<flutter::EncodableValue>;
  using Sink = flutter::EventSink<flutter::EncodableValue>;
  using ReadConnection = std::function<ConnectionReading()>;
  using SteadyNanoseconds = std::function<std::int64_t()>;

  static constexpr char kConnected[] = "CONNECTED";
  static constexpr char kConnecting[] = "CONNECTING";
  static constexpr char kDisconnected[] = "DISCONNECTED";

  // What the workers ask of the system: the route for a new piece of work, and whether this
  // process is elevated.
  struct Connections {
    std::function<std::unique_ptr<ConnectionRoute>()> choose_route;
    std::function<bool()> is_elevated;
  };

  PluginState(Connections system, ReadConnection read_connection, SteadyNanoseconds now,
              std::chrono::nanoseconds tick = std::chrono::seconds(1));

  const Connections connections;
  ~PluginState();
  PluginState(const PluginState&) = delete;
  PluginState& operator=(const PluginState&) = delete;

  // The platform thread's window and message, once the plugin knows them.
  void SetUiWindow(HWND window, UINT message);

  // The stream's listen and cancel handlers. `tunnel_ready` is asked only while connected.
  void Listen(std::unique_ptr<Sink> sink, const std::function<bool()>& tunnel_ready);
  void Cancel();

  // Sends one status event (a list of six strings) to the listener attached now, on the platform
  // thread: Flutter takes channel messages from no other. Any thread; events keep their order.
  void SendStatusToUI(const flutter::EncodableList& list);
  // "0" five times and `state`.
  void SendState(const char* state);
  // One periodic event from a fresh reading of the connection.
  void UpdateStatus();

  // The status timer: one UpdateStatus a second while connected. Never on the timer thread.
  void StartStatusTimer();
  void StopStatusTimer();

  // Runs `task` on the platform thread through the window message, or here when it cannot be
  // posted (an answer may be sent from any thread). Dropped once the plugin is gone.
  void RunOnUIThread(std::function<void()> task);
  // The top-level window's delegate: runs the queued work on the registered message.
  std::optional<LRESULT> HandleWindowMessage(UINT message);

  // Answers a call from any thread unless the plugin is gone.
  void Answer(Result& result, const std::function<void(Result&)>& answer);

  // The plugin is being destroyed: the timer ends, and every later answer, queued task or timer
  // start is dropped.
  void Retire();
  // Then the listener's sink goes and the queued work is discarded without running.
  void ReleaseListenerAndTasks();
  bool retired() const { return retired_.load(); }

  // Connection state shared with the workers.
  std::atomic<bool> is_connected{false};
  std::atomic<std::int64_t> connection_generation{0};
  // Serialises the outcome handling of connect and restart workers.
  std::mutex connect_mutex;

  // Marks the connection as established now / resets the counters (and the start time).
  void MarkConnectedNow();
  void ResetCounters(bool also_connect_time);

 private:
  void TimerLoop();
  // With timer_mutex_ held: asks the timer thread to end and joins it.
  void EndTimerThread();
  // Work for the platform thread, in the order it was produced.
  struct UiTask {
    std::function<void()> run;
    // A channel send: never run on another thread, even when the window cannot be reached.
    bool platform_thread_only = false;
  };
  void QueueForPlatformThread(UiTask task);
  std::vector<UiTask> TakeUiTasks();
  // Sends `list` to the listener that was attached when it was produced, if that one still is.
  void DeliverStatus(const flutter::EncodableList& list, std::uint64_t listener);

  const ReadConnection read_connection_;
  const SteadyNanoseconds now_;
  const std::chrono::nanoseconds tick_;

  // Held shared by every answer and inline task, exclusively by Retire.
  std::shared_mutex delivery_mutex_;
  std::atomic<bool> retired_{false};

  std::mutex status_mutex_;
  std::atomic<std::int64_t> connect_time_{0};
  std::int64_t total_up_ = 0;
  std::int64_t total_down_ = 0;
  std::int64_t speed_up_ = 0;
  std::int64_t speed_down_ = 0;

  std::mutex sink_mutex_;
  std::unique_ptr<Sink> status_sink_;
  // Counts the listeners attached, so that an event goes to the one it was produced for.
  std::uint64_t listener_ = 0;

  std::mutex timer_mutex_;
  std::thread status_thread_;
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stop_status_timer_ = false;

  std::mutex ui_tasks_mutex_;
  std::vector<UiTask> ui_tasks_;
  // The view's window; the work is posted to the top-level window it sits in.
  HWND main_hwnd_ = nullptr;
  UINT ui_callback_message_ = 0;
};

}  // namespace corvane::plugin
