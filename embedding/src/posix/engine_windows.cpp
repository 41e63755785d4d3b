// Without a windowing system the windows are entries in the platform thread's message queue,
// with Win32's rules: a post to a window that is gone fails, the view starts under the
// message-only parent, and only the top-level window's procedure consults the delegates.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "engine/engine_windows.h"

struct CorvaneStandInWindow {
  // Empty: the default handling, which does nothing here.
  corvane::embedding::EngineWindows::Procedure procedure;
  // Null for a top-level window. Guarded by the live windows' mutex.
  CorvaneStandInWindow* parent = nullptr;
  struct CorvaneStandInMessageQueue* queue = nullptr;
};

// The platform thread's queue, shared by the windows it runs.
struct CorvaneStandInMessageQueue {
  struct Posted {
    CorvaneStandInWindow* window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };

  void Post(const Posted& posted) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(posted);
    }
    arrived.notify_one();
  }

  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      woken = true;
    }
    arrived.notify_one();
  }

  void Run(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::deque<Posted> batch;
      bool was_woken = false;
      {
        std::unique_lock<std::mutex> lock(mutex);
        arrived.wait_until(lock, deadline, [this] { return woken || !queue.empty(); });
        batch.swap(queue);
        was_woken = std::exchange(woken, false);
      }
      for (const Posted& posted : batch) {
        if (posted.window->procedure) {
          posted.window->procedure(posted.window, posted.message, posted.wparam, posted.lparam);
        }
      }
      if (was_woken || std::chrono::steady_clock::now() >= deadline) {
        return;
      }
    }
  }

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Posted> queue;
  bool woken = false;
};

namespace {

// The windows that exist, so that a post to one that is gone fails instead of touching freed
// memory, as PostMessage fails for a destroyed window.
struct LiveWindows {
  std::mutex mutex;
  std::set<CorvaneStandInWindow*> windows;
};

LiveWindows& Live() {
  static LiveWindows* live = new LiveWindows();
  return *live;
}

// HWND_MESSAGE's window: the parent of message-only windows, itself no one's to post to.
CorvaneStandInWindow* MessageOnlyParent() {
  static CorvaneStandInWindow* parent = new CorvaneStandInWindow();
  return parent;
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

class StandInEngineWindows final : public corvane::embedding::EngineWindows {
 public:
  explicit StandInEngineWindows(Procedure procedure) {
    top_level_.procedure = std::move(procedure);
    top_level_.queue = &queue_;
    view_.parent = MessageOnlyParent();
    view_.queue = &queue_;
    LiveWindows& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.windows.insert(&top_level_);
    live.windows.insert(&view_);
  }
  ~StandInEngineWindows() override {
    LiveWindows& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.windows.erase(&view_);
    live.windows.erase(&top_level_);
  }

  HWND top_level() const override { return const_cast<CorvaneStandInWindow*>(&top_level_); }
  HWND view() const override { return const_cast<CorvaneStandInWindow*>(&view_); }

  void AttachView() override {
    std::lock_guard<std::mutex> lock(Live().mutex);
    view_.parent = &top_level_;
  }

  void RunMessages(std::chrono::milliseconds timeout) override { queue_.Run(timeout); }
  void Wake() override { queue_.Wake(); }

 private:
  CorvaneStandInMessageQueue queue_;
  CorvaneStandInWindow top_level_;
  CorvaneStandInWindow view_;
};

}  // namespace

namespace corvane::embedding {

std::unique_ptr<EngineWindows> EngineWindows::Create(Procedure procedure) {
  return std::make_unique<StandInEngineWindows>(std::move(procedure));
}

}  // namespace corvane::embedding

extern "C" {

UINT CorvaneStandInRegisterWindowMessage(const char* name) {
  if (!name || !*name) {
    return 0;
  }
  RegisteredMessages& registered = Registered();
  std::lock_guard<std::mutex> lock(registered.mutex);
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
  window->queue->Post({window, message, wparam, lparam});
  return true;
}

HWND CorvaneStandInGetAncestor(HWND window, UINT flags) {
  LiveWindows& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  if (live.windows.count(window) == 0) {
    return nullptr;
  }
  if (flags == GA_PARENT) {
    return window->parent;
  }
  if (flags != GA_ROOT) {
    return nullptr;
  }
  // A window under the message-only parent is its own root, as on Windows.
  while (window->parent && window->parent != MessageOnlyParent()) {
    window = window->parent;
  }
  return window;
}

}  // extern "C"
