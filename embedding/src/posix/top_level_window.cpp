// Without a windowing system the top-level window is a message queue that the platform thread
// pumps; PostMessage and RegisterWindowMessage have stand-ins with their documented behaviour.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "engine/top_level_window.h"

// Gives the top-level window a message queue where there is no windowing system. The platform
// thread pumps the queue, and any thread can post to it. CorvaneStandInPostMessage finds the
// handle in the set of live windows and, while holding that set's lock, appends the message.
// RunMessages hands queued messages to the procedure in batches until a Wake or the deadline.
// LiveWindow owns the queue and keeps its address in the set from its constructor to its
// destructor.
struct CorvaneStandInWindow {
  using Procedure = corvane::embedding::TopLevelWindow::Procedure;

  struct Message {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };

  explicit CorvaneStandInWindow(Procedure procedure) : procedure_(std::move(procedure)) {}

  // HWND here is a pointer to this struct, so the handle is the object's own address and a post
  // reaches it without any lookup table.
  HWND handle() { return this; }

  void Post(const Message& message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(message);
    }
    arrived_.notify_one();
  }

  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    arrived_.notify_one();
  }

  // Messages that the procedure posts while a batch runs land in the emptied queue, for the next
  // pass or, once this call has returned, for the next call.
  void RunMessages(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::deque<Message> batch;
      bool woken = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_until(lock, deadline, [this] { return woken_ || !queue_.empty(); });
        batch.swap(queue_);
        // A Wake that came before this call is still pending here, so the call runs one pass and
        // returns.
        woken = std::exchange(woken_, false);
      }
      for (const Message& message : batch) {
        // What no delegate handles has no default handling here.
        procedure_(handle(), message.message, message.wparam, message.lparam);
      }
      // Messages that arrived together with the wake are run before returning, not left for the
      // next call.
      if (woken || std::chrono::steady_clock::now() >= deadline) {
        return;
      }
    }
  }

 private:
  Procedure procedure_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Message> queue_;
  bool woken_ = false;
};

namespace {

// The windows that exist, so that a post to one that is gone fails instead of touching freed
// memory, as PostMessage fails for a destroyed window.
struct LiveWindows {
  std::mutex mutex;
  std::set<CorvaneStandInWindow*> windows;
};

LiveWindows& Live() {
  // Allocated once and never freed, so the set stays usable for as long as the process runs.
  static LiveWindows* live = new LiveWindows();
  return *live;
}

struct RegisteredMessages {
  std::mutex mutex;
  std::map<std::string, UINT> numbers;
};

RegisteredMessages& Registered() {
  static RegisteredMessages* registered = new RegisteredMessages();
  return *registered;
}

// Registered message numbers start here, as on Windows.
constexpr UINT kFirstRegisteredMessage = 0xC000;

class LiveWindow final : public corvane::embedding::TopLevelWindow {
 public:
  explicit LiveWindow(std::unique_ptr<CorvaneStandInWindow> window) : window_(std::move(window)) {
    LiveWindows& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.windows.insert(window_.get());
  }
  // The erase waits for the set's lock, which a post holds from its check through its append, so
  // no post can reach the queue once this destructor has run.
  ~LiveWindow() override {
    LiveWindows& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.windows.erase(window_.get());
  }
  HWND handle() const override { return window_.get(); }
  void RunMessages(std::chrono::milliseconds timeout) override { window_->RunMessages(timeout); }
  void Wake() override { window_->Wake(); }

 private:
  std::unique_ptr<CorvaneStandInWindow> window_;
};

}  // namespace

namespace corvane::embedding {

std::unique_ptr<TopLevelWindow> TopLevelWindow::Create(Procedure procedure) {
  return std::make_unique<LiveWindow>(std::make_unique<CorvaneStandInWindow>(std::move(procedure)));
}

}  // namespace corvane::embedding

extern "C" {

UINT CorvaneStandInRegisterWindowMessage(const char* name) {
  if (!name || !*name) {
    return 0;
  }
  RegisteredMessages& registered = Registered();
  std::lock_guard<std::mutex> lock(registered.mutex);
  // The number is computed before insertion, so the first name gets 0xC000 and the second 0xC001;
  // a name seen before keeps its number and the computed one is discarded.
  auto [entry, added] = registered.numbers.try_emplace(
      name, kFirstRegisteredMessage + static_cast<UINT>(registered.numbers.size()));
  return entry->second;
}

bool CorvaneStandInPostMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  LiveWindows& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  if (live.windows.count(window) == 0) {
    return false;
  }
  window->Post({message, wparam, lparam});
  return true;
}

}  // extern "C"
