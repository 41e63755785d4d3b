/*
 * Holds the plugin's shared connection state. An event sink receives status lists, and a timer
 * thread polls the connection every tick to report speeds and totals. Tasks reach the platform
 * thread through a registered message posted to the root window, and HandleWindowMessage runs
 * them. A listener counter drops status lists meant for a sink that was since cancelled or
 * replaced. Retire sets retired_ under the delivery and queue locks; after that nothing new is
 * queued, delivered or answered. It then ends the timer, and the destructor afterwards releases
 * the sink and any pending tasks.
 */
#include "plugin_state.h"

#include <exception>
#include <utility>

#include "desktop.h"
#include "plugin_log.h"

namespace corvane::plugin {

using flutter::EncodableList;
using flutter::EncodableValue;

namespace {

// Every entry is a string: the duration and byte counts in decimal, then the state name, e.g.
// StatusList(0,0,0,0,0,kDisconnected).
EncodableList StatusList(std::int64_t seconds, std::int64_t speed_up, std::int64_t speed_down,
                         std::int64_t total_up, std::int64_t total_down, const char* state) {
  return EncodableList{
      EncodableValue(std::to_string(seconds)),    EncodableValue(std::to_string(speed_up)),
      EncodableValue(std::to_string(speed_down)), EncodableValue(std::to_string(total_up)),
      EncodableValue(std::to_string(total_down)), EncodableValue(std::string(state))};
}

std::string Describe(const EncodableList& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    // Elements that are not strings show as "?".
    const auto* element = std::get_if<std::string>(&list[i]);
    text += element ? *element : "?";
  }
  return text + "]";
}

}  // namespace

PluginState::PluginState(Connections system, ReadConnection read_connection, SteadyNanoseconds now,
                         std::chrono::nanoseconds tick)
    : connections(std::move(system)),
      read_connection_(std::move(read_connection)),
      now_(std::move(now)),
      tick_(tick) {}

PluginState::~PluginState() {
  Retire();
  ReleaseListenerAndTasks();
}

void PluginState::SetUiWindow(HWND window, UINT message) {
  std::lock_guard<std::mutex> lock(ui_tasks_mutex_);
  main_hwnd_ = window;
  ui_callback_message_ = message;
}

void PluginState::Listen(std::unique_ptr<Sink> sink, const std::function<bool()>& tunnel_ready) {
  LogMessage("EventChannel listener connected");
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (retired_) return;
    status_sink_ = std::move(sink);
    // A new listener number makes DeliverStatus drop lists queued for the one before.
    ++listener_;
  }
  // The lock is released for tunnel_ready and logging; connected only when tunnel_ready reports
  // true, connecting otherwise while is_connected holds.
  const char* state = !is_connected ? kDisconnected : tunnel_ready() ? kConnected : kConnecting;
  LogMessage(std::string("Sending initial ") + state + " status");
  std::lock_guard<std::mutex> lock(sink_mutex_);
  // Checked again, since Cancel may have cleared the sink while the lock was released.
  if (status_sink_) {
    status_sink_->Success(EncodableValue(StatusList(0, 0, 0, 0, 0, state)));
  }
}

void PluginState::Cancel() {
  LogMessage("EventChannel listener disconnected");
  std::lock_guard<std::mutex> lock(sink_mutex_);
  status_sink_.reset();
  // Raised on cancel too, so lists already queued for the old sink are dropped.
  ++listener_;
}

void PluginState::SendStatusToUI(const EncodableList& list) {
  std::uint64_t listener = 0;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (retired_) return;
    if (!status_sink_) {
      LogMessage("Warning: status_sink_ is null, cannot send status");
      return;
    }
    listener = listener_;
  }
  // Captures this raw and the listener number of this moment; platform_thread_only keeps it from
  // running inline while a window exists but the post failed.
  QueueForPlatformThread(
      {[this, list, listener] { DeliverStatus(list, listener); }, /*platform_thread_only=*/true});
}

void PluginState::DeliverStatus(const EncodableList& list, std::uint64_t listener) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  // The listener it was meant for has gone since (and a new one got its own initial list).
  if (retired_ || !status_sink_ || listener != listener_) return;
  try {
    const std::string description = Describe(list);
    status_sink_->Success(EncodableValue(list));
    LogMessage("Status sent successfully: " + description);
  } catch (const std::exception& error) {
    LogMessage(std::string("Error sending status: ") + error.what());
  } catch (...) {
    LogMessage("Unknown error sending status");
  }
}

void PluginState::SendState(const char* state) { SendStatusToUI(StatusList(0, 0, 0, 0, 0, state)); }

void PluginState::UpdateStatus() {
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    // Checked under sink_mutex_ only; status_mutex_ is then held across the reading, so
    // ResetCounters waits for a tick in progress.
    if (!status_sink_ || !is_connected) return;
  }
  std::lock_guard<std::mutex> lock(status_mutex_);
  const std::int64_t now = now_();
  const ConnectionReading reading = read_connection_();
  // A failed reading leaves the connection as it is; only a reading that says not running marks it
  // disconnected, which also ends TimerLoop.
  if (reading.read && !reading.running) {
    is_connected = false;
    SendState(kDisconnected);
    return;
  }
  // The unsigned byte counts are kept as they come, in the signed counters.
  const auto uplink = reading.read ? static_cast<std::int64_t>(reading.uplink) : 0;
  const auto downlink = reading.read ? static_cast<std::int64_t>(reading.downlink) : 0;
  const bool ready = reading.read && reading.ready;
  // Speed is the change in total since the previous tick, e.g. totals 1000 then 1600 give 600 for
  // this tick.
  speed_up_ = uplink - total_up_;
  speed_down_ = downlink - total_down_;
  total_up_ = uplink;
  total_down_ = downlink;
  // now_ and connect_time_ are nanoseconds, truncated to whole seconds, e.g. 2,900,000,000 gives
  // 2.
  const std::int64_t seconds = (now - connect_time_.load()) / 1'000'000'000;
  LogMessage("UpdateStatus: duration=" + std::to_string(seconds) +
             " up=" + std::to_string(speed_up_) + " down=" + std::to_string(speed_down_));
  SendStatusToUI(StatusList(seconds, speed_up_, speed_down_, total_up_, total_down_,
                            ready ? kConnected : kConnecting));
}

void PluginState::MarkConnectedNow() { connect_time_ = now_(); }

void PluginState::ResetCounters(bool also_connect_time) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  total_up_ = total_down_ = speed_up_ = speed_down_ = 0;
  if (also_connect_time) connect_time_ = 0;
}

void PluginState::StartStatusTimer() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  // Joins any running loop first, so at most one timer thread exists; retirement is checked after
  // the join.
  EndTimerThread();
  if (retired_) return;
  {
    std::lock_guard<std::mutex> stop_lock(stop_mutex_);
    stop_status_timer_ = false;
  }
  status_thread_ = std::thread([this] { TimerLoop(); });
}

void PluginState::StopStatusTimer() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  EndTimerThread();
}

void PluginState::EndTimerThread() {
  {
    std::lock_guard<std::mutex> stop_lock(stop_mutex_);
    stop_status_timer_ = true;
  }
  stop_changed_.notify_all();
  // Must not run on the timer thread itself, since a thread cannot join itself.
  if (status_thread_.joinable()) status_thread_.join();
}

void PluginState::TimerLoop() {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  // The loop also ends once is_connected goes false, e.g. after UpdateStatus reads a stopped
  // session.
  while (!stop_status_timer_ && is_connected) {
    lock.unlock();
    UpdateStatus();
    lock.lock();
    // The next tick is one period after the sleep begins; a stop ends the sleep at once.
    stop_changed_.wait_for(lock, tick_, [this] { return stop_status_timer_; });
  }
}

std::vector<PluginState::UiTask> PluginState::TakeUiTasks() {
  std::lock_guard<std::mutex> lock(ui_tasks_mutex_);
  return std::exchange(ui_tasks_, {});
}

void PluginState::RunOnUIThread(std::function<void()> task) {
  QueueForPlatformThread({std::move(task), /*platform_thread_only=*/false});
}

void PluginState::QueueForPlatformThread(UiTask task) {
  HWND window = nullptr;
  UINT message = 0;
  {
    std::lock_guard<std::mutex> lock(ui_tasks_mutex_);
    if (retired_) return;
    ui_tasks_.push_back(std::move(task));
    window = main_hwnd_;
    message = ui_callback_message_;
  }
  std::vector<UiTask> kept;
  // Without a window or message there is nothing to post to; after a successful post
  // HandleWindowMessage runs the queue.
  if (window && message != 0) {
    std::uint32_t error = 0;
    if (PostToRootWindow(window, message, error)) return;
    LogMessage("Error: PostMessage failed with error: " + std::to_string(error) +
               " \u2014 running callback inline");
  }
  // The tasks answer through Answer, which drops them once the plugin is gone.
  for (auto& queued : TakeUiTasks()) {
    // Without any window there is no other way to the application; with one that could not be
    // reached, a send waits for the next post that gets through.
    if (queued.platform_thread_only && window && message != 0) {
      kept.push_back(std::move(queued));
      continue;
    }
    try {
      queued.run();
    } catch (...) {
      // One failing task does not keep the others from running.
    }
  }
  // Kept tasks go back to the front so they stay ahead of any queued since.
  if (!kept.empty()) {
    std::lock_guard<std::mutex> lock(ui_tasks_mutex_);
    ui_tasks_.insert(ui_tasks_.begin(), std::make_move_iterator(kept.begin()),
                     std::make_move_iterator(kept.end()));
  }
}

std::optional<LRESULT> PluginState::HandleWindowMessage(UINT message) {
  {
    std::lock_guard<std::mutex> lock(ui_tasks_mutex_);
    // Message 0 never matches, so before SetUiWindow no message is claimed.
    if (message == 0 || message != ui_callback_message_) return std::nullopt;
  }
  auto tasks = TakeUiTasks();
  LogMessage("Window proc delegate called for message " + std::to_string(message) + ", executing " +
             std::to_string(tasks.size()) + " tasks");
  for (auto& task : tasks) {
    try {
      task.run();
    } catch (const std::exception& error) {
      LogMessage(std::string("Exception in UI callback: ") + error.what());
    } catch (...) {
      LogMessage("Unknown exception in UI callback");
    }
  }
  // Zero tells the caller the message was handled.
  return 0;
}

void PluginState::Answer(Result& result, const std::function<void(Result&)>& answer) {
  // Shared, so answers run side by side, while Retire's exclusive lock waits for those in
  // progress.
  std::shared_lock<std::shared_mutex> delivering(delivery_mutex_);
  if (!retired_) answer(result);
}

void PluginState::Retire() {
  {
    std::unique_lock<std::shared_mutex> delivering(delivery_mutex_);
    std::lock_guard<std::mutex> queue(ui_tasks_mutex_);
    // Retiring twice returns at once without stopping the timer again.
    if (retired_.exchange(true)) return;
  }
  // Outside the locks: a tick in progress queues status through ui_tasks_mutex_, so joining it
  // while holding that lock would deadlock.
  StopStatusTimer();
}

void PluginState::ReleaseListenerAndTasks() {
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  }
  // Pending tasks are discarded without running.
  TakeUiTasks();
}

}  // namespace corvane::plugin
