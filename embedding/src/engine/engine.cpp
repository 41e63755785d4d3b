// The engine stand-in behind the flat C functions: one registrar with one messenger and one view,
// a child of the platform thread's top-level window once the host has attached it. The host
// program plays the Dart side.

#include <corvane_flutter_engine.h>
#include <flutter_windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_windows.h"

// Holds the host's reply callback and its data for one message sent to a plugin. It is allocated
// in CorvaneFlutterEngineSendToPlugin and stays in pending_replies until the plugin answers, which
// frees it in FlutterDesktopMessengerSendResponse, or until the engine is destroyed.
struct FlutterDesktopMessageResponseHandleData {
  CorvaneFlutterEngineReplyCallback reply;
  void* user_data;
};

// Outlives the engine while plugins hold references to it (a reply may come from a worker long
// after the engine is gone); `engine` is null from the engine's destruction on.
struct FlutterDesktopMessenger {
  // Starts at 1 for the engine's own reference, which CorvaneFlutterEngineDestroy drops; AddRef
  // and Release move the count, and the call that drops the last reference deletes the messenger.
  std::atomic<int> references{1};
  // Held by Lock/Unlock and by every call that reaches the engine, so the engine cannot go
  // while one of them runs. Recursive: a reply is sent while its sender holds the lock.
  std::recursive_mutex availability;
  // Read and cleared only under availability; it is cleared during destruction, after the
  // destruction handlers have run.
  CorvaneFlutterEngine* engine = nullptr;
};

struct FlutterDesktopView {
  // Set once in CorvaneFlutterEngineCreate from EngineWindows::view().
  HWND window = nullptr;
};

// Leads back to its engine; the registrar functions follow this pointer without any availability
// check, so they are for use while the engine lives.
struct FlutterDesktopPluginRegistrar {
  CorvaneFlutterEngine* engine;
};

// Empty: every texture function ignores its registrar argument.
struct FlutterDesktopTextureRegistrar {};

namespace {

// A value-initialized handler has a null callback, which CorvaneFlutterEngineSendToPlugin reads as
// no handler for the channel.
struct MessageHandler {
  FlutterDesktopMessageCallback callback = nullptr;
  void* user_data = nullptr;
};

// The callback identifies the entry: registering it again updates user_data, and unregistering
// removes by callback.
struct WindowProcDelegate {
  FlutterDesktopWindowProcCallback callback = nullptr;
  void* user_data = nullptr;
};

}  // namespace

struct CorvaneFlutterEngine {
  // Set when CorvaneFlutterEngineCreate constructs the engine, so the creating thread becomes the
  // platform thread.
  std::thread::id platform_thread = std::this_thread::get_id();
  // May be null; sends are then still accepted, and their messages are dropped.
  CorvaneFlutterEngineMessageCallback on_message = nullptr;
  void* on_message_data = nullptr;

  FlutterDesktopMessenger* messenger = nullptr;  // one reference held until destruction
  // Built with this, so the registrar handed to plugins leads back to this engine.
  FlutterDesktopPluginRegistrar registrar{this};
  FlutterDesktopTextureRegistrar texture_registrar;
  FlutterDesktopView view;
  // Platform thread only.
  std::vector<FlutterDesktopOnPluginRegistrarDestroyed> destruction_handlers;
  std::vector<WindowProcDelegate> window_proc_delegates;
  // Its window procedure callback captures a raw pointer to this engine, so it is reset before the
  // engine is deleted.
  std::unique_ptr<corvane::embedding::EngineWindows> windows;

  // Guards what follows; the host's callbacks run under it.
  std::mutex mutex;
  std::map<std::string, MessageHandler> handlers;
  // Membership is what lets SendResponse accept a handle, so a second answer or an unknown handle
  // is dropped.
  std::set<FlutterDesktopMessageResponseHandleData*> pending_replies;

  bool OnPlatformThread() const { return std::this_thread::get_id() == platform_thread; }

  std::optional<LRESULT> RunWindowProcDelegates(HWND hwnd, UINT message, WPARAM wparam,
                                                LPARAM lparam) {
    // A delegate may register or unregister delegates while it runs.
    const std::vector<WindowProcDelegate> delegates = window_proc_delegates;
    // Because the loop walks a copy, a delegate removed during the pass still runs in it, and an
    // added one is first asked on the next message.
    for (const WindowProcDelegate& delegate : delegates) {
      // Reset for each delegate, so one that returns true without writing the result yields 0.
      LRESULT result = 0;
      if (delegate.callback(hwnd, message, wparam, lparam, delegate.user_data, &result)) {
        return result;
      }
    }
    // No delegate handled the message; the window procedure carries on with its own handling.
    return std::nullopt;
  }
};

namespace {

// The messenger locked, with its engine when that still exists.
class ReachedEngine {
 public:
  // With a null messenger there is no lock and the engine is null. Otherwise the lock is held for
  // this object's lifetime; Destroy needs the same lock to clear engine, so the pointer taken here
  // stays valid until this object goes out of scope.
  explicit ReachedEngine(FlutterDesktopMessengerRef messenger) {
    if (messenger) {
      lock_ = std::unique_lock<std::recursive_mutex>(messenger->availability);
      engine_ = messenger->engine;
    }
  }
  CorvaneFlutterEngine* get() const { return engine_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  CorvaneFlutterEngine* engine_ = nullptr;
};

// fetch_sub returns the old count, so only the call that takes it from 1 to 0 deletes. For
// example, with the engine and one plugin holding references, Destroy takes the count from 2 to 1
// and the plugin's Release takes it from 1 to 0.
void ReleaseMessenger(FlutterDesktopMessenger* messenger) {
  if (messenger->references.fetch_sub(1) == 1) {
    delete messenger;
  }
}

}  // namespace

extern "C" {

// Returns null when the windows cannot be created; the unique_ptr then frees the engine. The
// messenger is allocated only after that, so a failed create leaves none behind.
CorvaneFlutterEngineRef CorvaneFlutterEngineCreate(CorvaneFlutterEngineMessageCallback on_message,
                                                   void* user_data) {
  auto engine = std::make_unique<CorvaneFlutterEngine>();
  engine->on_message = on_message;
  engine->on_message_data = user_data;
  CorvaneFlutterEngine* raw = engine.get();
  engine->windows = corvane::embedding::EngineWindows::Create(
      [raw](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        return raw->RunWindowProcDelegates(hwnd, message, wparam, lparam);
      });
  if (!engine->windows) {
    return nullptr;
  }
  engine->view.window = engine->windows->view();
  engine->messenger = new FlutterDesktopMessenger();
  engine->messenger->engine = raw;
  return engine.release();
}

void CorvaneFlutterEngineAttachView(CorvaneFlutterEngineRef engine) {
  engine->windows->AttachView();
}

HWND CorvaneFlutterEngineGetTopLevelWindow(CorvaneFlutterEngineRef engine) {
  return engine->windows->top_level();
}

// A null engine is ignored.
void CorvaneFlutterEngineDestroy(CorvaneFlutterEngineRef engine) {
  if (!engine) {
    return;
  }
  // The plugins go first, while everything they may use in their destructors still works.
  for (FlutterDesktopOnPluginRegistrarDestroyed handler :
       std::exchange(engine->destruction_handlers, {})) {
    handler(&engine->registrar);
  }
  {
    // From here on a plugin's send or reply finds no engine.
    std::lock_guard<std::recursive_mutex> lock(engine->messenger->availability);
    engine->messenger->engine = nullptr;
  }
  // Drops the engine's reference; the messenger lives on while plugins still hold references to
  // it.
  ReleaseMessenger(engine->messenger);
  std::set<FlutterDesktopMessageResponseHandleData*> forgotten;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    engine->handlers.clear();
    forgotten.swap(engine->pending_replies);
  }
  // Unanswered handles are freed without calling their host reply. A late SendResponse for one of
  // them finds a null engine before it looks at the handle.
  for (FlutterDesktopMessageResponseHandleData* handle : forgotten) {
    delete handle;
  }
  // Cleared before the windows go, so messages the windows get while they are destroyed reach no
  // plugin delegate.
  engine->window_proc_delegates.clear();
  engine->windows.reset();
  delete engine;
}

FlutterDesktopPluginRegistrarRef CorvaneFlutterEngineGetRegistrar(CorvaneFlutterEngineRef engine) {
  return &engine->registrar;
}

// The handle enters pending_replies only when a handler exists. With no handler, the reply is
// called at once with no data. The handler itself is called outside the mutex, so it may call
// SetCallback or SendResponse, which take that mutex, before it returns.
void CorvaneFlutterEngineSendToPlugin(CorvaneFlutterEngineRef engine, const char* channel,
                                      const uint8_t* message, size_t message_size,
                                      CorvaneFlutterEngineReplyCallback reply, void* user_data) {
  auto* handle = new FlutterDesktopMessageResponseHandleData{reply, user_data};
  MessageHandler handler;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto found = engine->handlers.find(channel);
    if (found != engine->handlers.end()) {
      handler = found->second;
      engine->pending_replies.insert(handle);
    }
  }
  if (!handler.callback) {
    delete handle;
    reply(nullptr, 0, engine->OnPlatformThread(), user_data);
    return;
  }
  FlutterDesktopMessage delivered{sizeof(FlutterDesktopMessage), channel, message, message_size,
                                  handle};
  // The plugin may answer during this call or later, from any thread, through the handle.
  handler.callback(engine->messenger, &delivered, handler.user_data);
}

void CorvaneFlutterEngineRunMessages(CorvaneFlutterEngineRef engine, uint32_t timeout_ms) {
  engine->windows->RunMessages(std::chrono::milliseconds(timeout_ms));
}

void CorvaneFlutterEngineWake(CorvaneFlutterEngineRef engine) { engine->windows->Wake(); }

// Counts messages handed to plugins that have not been answered yet.
size_t CorvaneFlutterEngineOutstandingReplies(CorvaneFlutterEngineRef engine) {
  std::lock_guard<std::mutex> lock(engine->mutex);
  return engine->pending_replies.size();
}

// Returns false for a null messenger, a destroyed engine or a null channel. Otherwise it returns
// true, even when on_message is unset. The host callback runs under engine->mutex with a flag
// saying whether the caller is on the platform thread.
bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                 const uint8_t* message, const size_t message_size) {
  ReachedEngine reached(messenger);
  CorvaneFlutterEngine* engine = reached.get();
  if (!engine || !channel) {
    return false;
  }
  std::lock_guard<std::mutex> lock(engine->mutex);
  if (engine->on_message) {
    engine->on_message(channel, message, message_size, engine->OnPlatformThread(),
                       engine->on_message_data);
  }
  return true;
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, const size_t message_size,
                                          const FlutterDesktopBinaryReply reply, void* user_data) {
  // On success the reply runs synchronously, on the caller's thread, with empty data, before this
  // returns true; when sending fails it is not called.
  if (!FlutterDesktopMessengerSend(messenger, channel, message, message_size)) {
    return false;
  }
  // The host answers no calls of its own: what a Dart side without a handler answers.
  if (reply) {
    reply(nullptr, 0, user_data);
  }
  return true;
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
  // The host's reply runs under both the availability lock and engine->mutex.
  ReachedEngine reached(messenger);
  CorvaneFlutterEngine* engine = reached.get();
  if (!engine) {
    std::fprintf(stderr, "engine: a response after the engine was destroyed, dropped\n");
    return;
  }
  auto* pending = const_cast<FlutterDesktopMessageResponseHandle*>(handle);
  std::lock_guard<std::mutex> lock(engine->mutex);
  if (engine->pending_replies.erase(pending) == 0) {
    std::fprintf(stderr, "engine: a response for a message that was answered before, dropped\n");
    return;
  }
  // Erasing the handle before taking ownership is what makes each answer one-shot; zero-length
  // data is passed on as a null pointer.
  std::unique_ptr<FlutterDesktopMessageResponseHandleData> owned(pending);
  owned->reply(data_length > 0 ? data : nullptr, data_length, engine->OnPlatformThread(),
               owned->user_data);
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  ReachedEngine reached(messenger);
  CorvaneFlutterEngine* engine = reached.get();
  if (!engine || !channel) {
    return;
  }
  std::lock_guard<std::mutex> lock(engine->mutex);
  if (callback) {
    // Replaces any handler already set for the channel.
    engine->handlers[channel] = MessageHandler{callback, user_data};
  } else {
    engine->handlers.erase(channel);
  }
}

// Only the count changes here; no lock is taken.
FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger) {
  messenger->references.fetch_add(1);
  return messenger;
}

void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger) {
  ReleaseMessenger(messenger);
}

bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
  std::lock_guard<std::recursive_mutex> lock(messenger->availability);
  return messenger->engine != nullptr;
}

// The mutex is recursive, so a thread holding this lock can still call the send functions, whose
// ReachedEngine locks it again. Each Lock needs one Unlock on the same thread.
FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger) {
  messenger->availability.lock();
  return messenger;
}

void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef messenger) {
  messenger->availability.unlock();
}

// No reference is added here; a plugin that keeps the messenger past the engine takes its own with
// AddRef.
FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  return registrar->engine->messenger;
}

FlutterDesktopTextureRegistrarRef FlutterDesktopRegistrarGetTextureRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->engine->texture_registrar;
}

int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(FlutterDesktopTextureRegistrarRef,
                                                              const FlutterDesktopTextureInfo*) {
  // Every registration is refused.
  return -1;
}

void FlutterDesktopTextureRegistrarUnregisterExternalTexture(FlutterDesktopTextureRegistrarRef,
                                                             int64_t,
                                                             void (*callback)(void* user_data),
                                                             void* user_data) {
  if (callback) {
    callback(user_data);
  }
}

bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef, int64_t) {
  return false;
}

// Null callbacks and duplicates are ignored, so each distinct callback runs once at destruction.
// No lock is taken: platform thread only.
void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopOnPluginRegistrarDestroyed callback) {
  auto& handlers = registrar->engine->destruction_handlers;
  if (callback && std::find(handlers.begin(), handlers.end(), callback) == handlers.end()) {
    handlers.push_back(callback);
  }
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->engine->view;
}

// A null view gives a null window.
HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view ? view->window : nullptr; }

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data) {
  auto& delegates = registrar->engine->window_proc_delegates;
  auto same =
      std::find_if(delegates.begin(), delegates.end(),
                   [delegate](const WindowProcDelegate& d) { return d.callback == delegate; });
  // An existing entry keeps its place in the calling order; only its user data changes.
  if (same != delegates.end()) {
    same->user_data = user_data;
  } else {
    delegates.push_back(WindowProcDelegate{delegate, user_data});
  }
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate) {
  auto& delegates = registrar->engine->window_proc_delegates;
  // Removes every entry with this callback; an unregistered callback changes nothing.
  std::erase_if(delegates,
                [delegate](const WindowProcDelegate& d) { return d.callback == delegate; });
}

}  // extern "C"
