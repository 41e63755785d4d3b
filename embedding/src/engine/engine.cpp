// The engine stand-in behind the flat C functions: one registrar with one messenger and one view
// on the platform thread's top-level window. The host program plays the Dart side.

#include <corvane_flutter_engine.h>
#include <flutter_windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/top_level_window.h"

struct FlutterDesktopMessageResponseHandleData {
  CorvaneFlutterEngineReplyCallback reply;
  void* user_data;
};

struct FlutterDesktopMessenger {
  CorvaneFlutterEngine* engine;
};

struct FlutterDesktopView {
  HWND window = nullptr;
};

struct FlutterDesktopPluginRegistrar {
  CorvaneFlutterEngine* engine;
};

namespace {

struct MessageHandler {
  FlutterDesktopMessageCallback callback = nullptr;
  void* user_data = nullptr;
};

struct WindowProcDelegate {
  FlutterDesktopWindowProcCallback callback = nullptr;
  void* user_data = nullptr;
};

}  // namespace

struct CorvaneFlutterEngine {
  std::thread::id platform_thread = std::this_thread::get_id();
  CorvaneFlutterEngineMessageCallback on_message = nullptr;
  void* on_message_data = nullptr;

  FlutterDesktopMessenger messenger{this};
  FlutterDesktopPluginRegistrar registrar{this};
  FlutterDesktopView view;
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler = nullptr;
  std::vector<WindowProcDelegate> window_proc_delegates;  // platform thread only
  std::unique_ptr<corvane::embedding::TopLevelWindow> window;

  // Guards what follows; the host's callbacks run under it, so none runs once `open` is false.
  std::mutex mutex;
  bool open = true;
  std::map<std::string, MessageHandler> handlers;
  std::set<FlutterDesktopMessageResponseHandleData*> pending_replies;

  bool OnPlatformThread() const { return std::this_thread::get_id() == platform_thread; }

  std::optional<LRESULT> RunWindowProcDelegates(HWND hwnd, UINT message, WPARAM wparam,
                                                LPARAM lparam) {
    // A delegate may register or unregister delegates while it runs.
    const std::vector<WindowProcDelegate> delegates = window_proc_delegates;
    for (const WindowProcDelegate& delegate : delegates) {
      LRESULT result = 0;
      if (delegate.callback(hwnd, message, wparam, lparam, delegate.user_data, &result)) {
        return result;
      }
    }
    return std::nullopt;
  }
};

namespace {

CorvaneFlutterEngine* EngineOf(FlutterDesktopMessengerRef messenger) {
  return messenger ? messenger->engine : nullptr;
}

}  // namespace

extern "C" {

CorvaneFlutterEngineRef CorvaneFlutterEngineCreate(CorvaneFlutterEngineMessageCallback on_message,
                                                   void* user_data) {
  auto engine = std::make_unique<CorvaneFlutterEngine>();
  engine->on_message = on_message;
  engine->on_message_data = user_data;
  CorvaneFlutterEngine* raw = engine.get();
  engine->window = corvane::embedding::TopLevelWindow::Create(
      [raw](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        return raw->RunWindowProcDelegates(hwnd, message, wparam, lparam);
      });
  if (!engine->window) {
    return nullptr;
  }
  engine->view.window = engine->window->handle();
  return engine.release();
}

void CorvaneFlutterEngineDestroy(CorvaneFlutterEngineRef engine) {
  if (!engine) {
    return;
  }
  // The plugins go first, while everything they may use in their destructors still works.
  if (FlutterDesktopOnPluginRegistrarDestroyed handler = engine->destruction_handler) {
    engine->destruction_handler = nullptr;
    handler(&engine->registrar);
  }
  std::set<FlutterDesktopMessageResponseHandleData*> forgotten;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    engine->open = false;
    engine->handlers.clear();
    forgotten.swap(engine->pending_replies);
  }
  for (FlutterDesktopMessageResponseHandleData* handle : forgotten) {
    delete handle;
  }
  engine->window_proc_delegates.clear();
  engine->window.reset();
  delete engine;
}

FlutterDesktopPluginRegistrarRef CorvaneFlutterEngineGetRegistrar(CorvaneFlutterEngineRef engine) {
  return &engine->registrar;
}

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
  handler.callback(&engine->messenger, &delivered, handler.user_data);
}

void CorvaneFlutterEngineRunMessages(CorvaneFlutterEngineRef engine, uint32_t timeout_ms) {
  engine->window->RunMessages(std::chrono::milliseconds(timeout_ms));
}

void CorvaneFlutterEngineWake(CorvaneFlutterEngineRef engine) { engine->window->Wake(); }

size_t CorvaneFlutterEngineOutstandingReplies(CorvaneFlutterEngineRef engine) {
  std::lock_guard<std::mutex> lock(engine->mutex);
  return engine->pending_replies.size();
}

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                 const uint8_t* message, const size_t message_size) {
  CorvaneFlutterEngine* engine = EngineOf(messenger);
  if (!engine || !channel) {
    return false;
  }
  std::lock_guard<std::mutex> lock(engine->mutex);
  if (!engine->open) {
    return false;
  }
  if (engine->on_message) {
    engine->on_message(channel, message, message_size, engine->OnPlatformThread(),
                       engine->on_message_data);
  }
  return true;
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, const size_t message_size,
                                          const FlutterDesktopBinaryReply reply, void* user_data) {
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
  CorvaneFlutterEngine* engine = EngineOf(messenger);
  if (!engine) {
    return;
  }
  auto* pending = const_cast<FlutterDesktopMessageResponseHandle*>(handle);
  std::lock_guard<std::mutex> lock(engine->mutex);
  if (engine->pending_replies.erase(pending) == 0) {
    std::fprintf(stderr, "engine: a response for a message that was answered before, dropped\n");
    return;
  }
  std::unique_ptr<FlutterDesktopMessageResponseHandleData> owned(pending);
  owned->reply(data_length > 0 ? data : nullptr, data_length, engine->OnPlatformThread(),
               owned->user_data);
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  CorvaneFlutterEngine* engine = EngineOf(messenger);
  if (!engine || !channel) {
    return;
  }
  std::lock_guard<std::mutex> lock(engine->mutex);
  if (callback) {
    engine->handlers[channel] = MessageHandler{callback, user_data};
  } else {
    engine->handlers.erase(channel);
  }
}

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->engine->messenger;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopOnPluginRegistrarDestroyed callback) {
  registrar->engine->destruction_handler = callback;
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->engine->view;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view ? view->window : nullptr; }

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data) {
  auto& delegates = registrar->engine->window_proc_delegates;
  auto same =
      std::find_if(delegates.begin(), delegates.end(),
                   [delegate](const WindowProcDelegate& d) { return d.callback == delegate; });
  if (same != delegates.end()) {
    same->user_data = user_data;
  } else {
    delegates.push_back(WindowProcDelegate{delegate, user_data});
  }
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate) {
  auto& delegates = registrar->engine->window_proc_delegates;
  std::erase_if(delegates,
                [delegate](const WindowProcDelegate& d) { return d.callback == delegate; });
}

}  // extern "C"
