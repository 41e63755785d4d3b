// A plugin that exercises what the embedding offers, for the host's tests: answers on and off
// the platform thread, work handed to the platform thread through a registered window message,
// and events from several threads.

#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "window_messages.h"

#if defined(_WIN32)
// Registration must be a plain C symbol so the host can find it by name in the library; on Windows
// it is also exported from the DLL.
#define TEST_PLUGIN_EXPORT extern "C" __declspec(dllexport)
#else
#define TEST_PLUGIN_EXPORT extern "C"
#endif

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

constexpr char kMethodChannel[] = "corvane_test_plugin";
constexpr char kEventChannel[] = "corvane_test_plugin/events";

// Reads an integer member of a map argument, falling back when the arguments are absent, are not a
// map or lack the member.
int IntArgument(const EncodableValue* arguments, const char* name, int fallback) {
  const auto* map = arguments ? std::get_if<EncodableMap>(arguments) : nullptr;
  if (!map) {
    return fallback;
  }
  auto found = map->find(EncodableValue(name));
  if (found == map->end()) {
    return fallback;
  }
  return static_cast<int>(found->second.LongValue());
}

// One instance per registration, owned by the registrar. It answers calls, feeds one event sink
// and posts window messages, and its worker threads share state under mutex_.
class TestPlugin : public flutter::Plugin {
 public:
  // The registering thread is taken as the platform thread, which OnPlatformThread later compares
  // against.
  explicit TestPlugin(flutter::PluginRegistrarWindows* registrar)
      : registrar_(registrar),
        platform_thread_(std::this_thread::get_id()),
        work_message_(corvane::test_plugin::RegisterMessage("CorvaneTestPluginWork")),
        methods_(registrar->messenger(), kMethodChannel,
                 &flutter::StandardMethodCodec::GetInstance()),
        events_(registrar->messenger(), kEventChannel,
                &flutter::StandardMethodCodec::GetInstance()) {
    methods_.SetMethodCallHandler(
        [this](const flutter::MethodCall<EncodableValue>& call,
               std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
          HandleMethodCall(call, std::move(result));
        });
    // On listen the sink is turned into a shared pointer so workers can hold it. It is stored both
    // as the live sink and as the last one, and a "listening" event is sent first.
    events_.SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
        [this](const EncodableValue*, std::unique_ptr<flutter::EventSink<EncodableValue>>&& sink)
            -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
          std::shared_ptr<flutter::EventSink<EncodableValue>> shared(std::move(sink));
          {
            std::lock_guard<std::mutex> lock(mutex_);
            sink_ = shared;
            last_sink_ = shared;
          }
          shared->Success(EncodableValue(EncodableList{EncodableValue("listening")}));
          return nullptr;
        },
        [this](
            const EncodableValue*) -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
          std::lock_guard<std::mutex> lock(mutex_);
          sink_.reset();
          return nullptr;
        }));
    // Only the registered work message is handled; any other message is returned as unhandled.
    window_delegate_ = registrar_->RegisterTopLevelWindowProcDelegate(
        [this](HWND hwnd, UINT message, WPARAM wparam, LPARAM) -> std::optional<LRESULT> {
          if (message != work_message_) {
            return std::nullopt;
          }
          AnswerPostedWork(hwnd, static_cast<int>(wparam));
          return 0;
        });
    // Flutter's view is a child window under the message-only parent until the runner moves it,
    // after the registrants have run.
    HWND view = registrar_->GetView()->GetNativeWindow();
    // Recorded once, at registration, and reported later by the "window" method.
    child_at_registration_ = view && !corvane::test_plugin::IsTopLevelWindow(view) &&
                             corvane::test_plugin::RootWindow(view) == view;
    // A plugin's own log line on standard output, which the host's lines must survive.
    std::printf("test plugin registered\n");
    // Flushed now so the line is not held in a buffer and mixed later with the host's own output.
    std::fflush(stdout);
  }

  // Workers are moved out under the lock and joined after it is released, because running workers
  // take mutex_ in Sink and would block against a joining thread that held it. They all capture
  // this, so they must finish before the members are destroyed.
  ~TestPlugin() override {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (std::thread& worker : workers) {
      worker.join();
    }
    // The delegate captures this as well, so it is removed before the plugin is gone.
    registrar_->UnregisterTopLevelWindowProcDelegate(window_delegate_);
  }

 private:
  using Result = std::unique_ptr<flutter::MethodResult<EncodableValue>>;

  bool OnPlatformThread() const { return std::this_thread::get_id() == platform_thread_; }

  // Absent arguments become a null value, so echo answers null.
  EncodableValue Arguments(const flutter::MethodCall<EncodableValue>& call) {
    return call.arguments() ? *call.arguments() : EncodableValue();
  }

  template <typename Work>
  void StartWorker(Work work) {
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back(std::move(work));
  }

  // Returns a copy so the caller can use the sink after the lock is released. even_after_cancel
  // gives the last sink ever opened, even after a cancel.
  std::shared_ptr<flutter::EventSink<EncodableValue>> Sink(bool even_after_cancel = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    return even_after_cancel ? last_sink_ : sink_;
  }

  // Dispatches on the method name. Each branch answers the result, hands it to a worker or to
  // posted work, or keeps it.
  void HandleMethodCall(const flutter::MethodCall<EncodableValue>& call, Result result) {
    const std::string& method = call.method_name();
    if (method == "echo") {
      result->Success(Arguments(call));
    } else if (method == "echoLater") {
      std::shared_ptr<flutter::MethodResult<EncodableValue>> shared(std::move(result));
      // The answer is sent from the worker thread, not from the platform thread.
      StartWorker([shared, value = Arguments(call)] { shared->Success(value); });
    } else if (method == "echoViaWindow") {
      int id = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids start at 1 and only grow, so each posted message names exactly one entry.
        id = ++last_work_id_;
        posted_work_[id] = {std::move(result), Arguments(call)};
      }
      HWND view = registrar_->GetView()->GetNativeWindow();
      StartWorker([this, view, id] {
        // First to the view, whose messages no delegate sees, then to the top-level window it
        // sits in; the delegate answers the first of them it gets.
        corvane::test_plugin::PostToWindow(view, work_message_, static_cast<WPARAM>(id));
        corvane::test_plugin::PostToWindow(corvane::test_plugin::RootWindow(view), work_message_,
                                           static_cast<WPARAM>(id));
      });
    } else if (method == "window") {
      HWND window = registrar_->GetView()->GetNativeWindow();
      result->Success(EncodableValue(EncodableMap{
          {EncodableValue("has_window"), EncodableValue(window != nullptr)},
          {EncodableValue("top_level"),
           EncodableValue(corvane::test_plugin::IsTopLevelWindow(window))},
          {EncodableValue("root_is_top_level"),
           EncodableValue(
               corvane::test_plugin::IsTopLevelWindow(corvane::test_plugin::RootWindow(window)))},
          {EncodableValue("child_at_registration"), EncodableValue(child_at_registration_)},
      }));
    } else if (method == "fail") {
      result->Error("E_TEST", "it failed", Arguments(call));
    } else if (method == "failBare") {
      result->Error("E_BARE");
    } else if (method == "answerTwice") {
      result->Success(EncodableValue("first"));
      result->Success(EncodableValue("second"));
    } else if (method == "holdAnswer") {
      // Never answered; the result goes when the plugin does.
      std::lock_guard<std::mutex> lock(mutex_);
      // Kept until the plugin is destroyed, which destroys the result unanswered.
      held_results_.push_back(std::move(result));
    } else if (method == "emitFromThreads") {
      // Defaults are two threads of ten events each, so up to 22 events including the two "done"
      // ones.
      const int threads = IntArgument(call.arguments(), "threads", 2);
      const int count = IntArgument(call.arguments(), "count", 10);
      for (int t = 0; t < threads; ++t) {
        StartWorker([this, t, count] {
          for (int i = 0; i < count; ++i) {
            // The sink is fetched again for each event, so a cancel mid-run stops the rest of
            // them.
            if (auto sink = Sink()) {
              sink->Success(EncodableValue(
                  EncodableList{EncodableValue(t), EncodableValue(i), EncodableValue("tick")}));
            }
          }
          if (auto sink = Sink()) {
            sink->Success(EncodableValue(EncodableList{EncodableValue(t), EncodableValue("done")}));
          }
        });
      }
      // Answered at once, while the workers' events may still be arriving.
      result->Success();
    } else if (method == "emitError") {
      // Without a listener nothing is sent, but the call still succeeds.
      if (auto sink = Sink()) {
        sink->Error("E_EVENT", "event failed", Arguments(call));
      }
      result->Success();
    } else if (method == "endStream") {
      if (auto sink = Sink()) {
        sink->EndOfStream();
      }
      result->Success();
    } else if (method == "emitStale") {
      // Uses the last sink even after a cancel, so an event can reach a stream already closed.
      if (auto sink = Sink(true)) {
        sink->Success(EncodableValue(EncodableList{EncodableValue("stale")}));
      }
      result->Success();
    } else {
      result->NotImplemented();
    }
  }

  // Each id is looked up and erased under the lock, so of the two posted messages only the first
  // to arrive answers, and the second finds nothing. The answer also reports the handling thread
  // and whether the receiving window was the view's root.
  void AnswerPostedWork(HWND hwnd, int id) {
    PostedWork work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = posted_work_.find(id);
      if (found == posted_work_.end()) {
        return;
      }
      // Moved out so that the answer is sent after the lock is released.
      work = std::move(found->second);
      posted_work_.erase(found);
    }
    work.result->Success(EncodableValue(EncodableMap{
        {EncodableValue("value"), work.arguments},
        {EncodableValue("delegate_on_platform_thread"), EncodableValue(OnPlatformThread())},
        {EncodableValue("window_is_root"),
         EncodableValue(
             hwnd == corvane::test_plugin::RootWindow(registrar_->GetView()->GetNativeWindow()))},
    }));
  }

  // A result waiting for its window message, with the arguments to echo.
  struct PostedWork {
    Result result;
    EncodableValue arguments;
  };

  flutter::PluginRegistrarWindows* registrar_;
  const std::thread::id platform_thread_;
  const UINT work_message_;
  flutter::MethodChannel<EncodableValue> methods_;
  flutter::EventChannel<EncodableValue> events_;
  // The id returned when the window delegate is registered, needed to unregister it.
  int window_delegate_ = 0;
  bool child_at_registration_ = false;

  // Guards the members below it, which worker threads and the window delegate reach.
  std::mutex mutex_;
  std::shared_ptr<flutter::EventSink<EncodableValue>> sink_;
  std::shared_ptr<flutter::EventSink<EncodableValue>> last_sink_;
  std::vector<std::thread> workers_;
  std::map<int, PostedWork> posted_work_;
  std::vector<Result> held_results_;
  int last_work_id_ = 0;
};

}  // namespace

// Wraps the C registrar handle in the Windows registrar and hands it the plugin, which the
// registrar then owns.
TEST_PLUGIN_EXPORT void CorvaneTestPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar) {
  auto* windows_registrar =
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(
          registrar);
  windows_registrar->AddPlugin(std::make_unique<TestPlugin>(windows_registrar));
}
