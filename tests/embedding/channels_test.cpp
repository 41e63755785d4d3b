// The client wrapper's channels over the engine stand-in, in this process: the host side sends
// and receives bytes through the engine's own interface, as the host program does.
#include <gtest/gtest.h>

#include <corvane_flutter_engine.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include "corvane/embedding/standard_codec.h"
#include "embedding_test_support.h"
#include "eventually.h"
#include "flutter/event_channel.h"
#include "flutter/event_stream_handler_functions.h"
#include "flutter/method_channel.h"
#include "flutter/method_result_functions.h"
#include "flutter/plugin_registrar_windows.h"
#include "flutter/standard_method_codec.h"
#include "window_messages.h"

namespace corvane {
namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Result = std::unique_ptr<flutter::MethodResult<EncodableValue>>;
using Sink = std::unique_ptr<flutter::EventSink<EncodableValue>>;
using StreamError = std::unique_ptr<flutter::StreamHandlerError<EncodableValue>>;

const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

// Creates an engine whose messages to the host land in messages_, plus a registrar wrapper over
// its core registrar. Host calls go through Send, and each call's reply lands in its own
// ReplyRecord.
class ChannelsTest : public ::testing::Test {
 protected:
  // One message the engine sent toward the host, with the thread flag the engine reported for it.
  struct Message {
    std::string channel;
    std::vector<uint8_t> bytes;
    bool on_platform_thread = false;
  };

  // Filled by OnReply, possibly on a worker thread, hence its own mutex; count shows how many
  // replies one call received.
  struct ReplyRecord {
    std::mutex mutex;
    int count = 0;
    std::vector<uint8_t> bytes;
    bool on_platform_thread = false;

    int Count() {
      std::lock_guard<std::mutex> lock(mutex);
      return count;
    }
  };

  void SetUp() override {
    engine_ = CorvaneFlutterEngineCreate(OnMessage, this);
    ASSERT_NE(engine_, nullptr);
    registrar_ = std::make_unique<flutter::PluginRegistrarWindows>(
        CorvaneFlutterEngineGetRegistrar(engine_));
  }

  void TearDown() override {
    // The wrapper goes first because it was built over the engine's core registrar.
    registrar_.reset();
    CorvaneFlutterEngineDestroy(engine_);
  }

  static void OnMessage(const char* channel, const uint8_t* message, size_t size,
                        bool on_platform_thread, void* user_data) {
    auto* self = static_cast<ChannelsTest*>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.push_back(
        {channel, std::vector<uint8_t>(message, message + size), on_platform_thread});
  }

  static void OnReply(const uint8_t* reply, size_t size, bool on_platform_thread, void* user_data) {
    auto* record = static_cast<ReplyRecord*>(user_data);
    std::lock_guard<std::mutex> lock(record->mutex);
    ++record->count;
    record->bytes.assign(reply, reply + size);
    record->on_platform_thread = on_platform_thread;
  }

  ReplyRecord& Send(const std::string& channel, const std::vector<uint8_t>& bytes) {
    // A std::list keeps earlier records at fixed addresses while new ones are added, which matters
    // because the engine holds each address until it replies.
    replies_.emplace_back();
    ReplyRecord& record = replies_.back();
    CorvaneFlutterEngineSendToPlugin(engine_, channel.c_str(), bytes.data(), bytes.size(), OnReply,
                                     &record);
    return record;
  }

  ReplyRecord& Call(const std::string& channel, const std::string& method,
                    const EncodableValue& arguments = EncodableValue()) {
    return Send(channel, embedding::EncodeMethodCall(method, arguments));
  }

  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

  flutter::BinaryMessenger* messenger() { return registrar_->messenger(); }

  CorvaneFlutterEngineRef engine_ = nullptr;
  std::unique_ptr<flutter::PluginRegistrarWindows> registrar_;
  std::list<ReplyRecord> replies_;
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// A handler that answers at once has replied before Call returns, on the platform thread, and
// leaves no reply outstanding.
TEST_F(ChannelsTest, CallAnsweredInItsHandlerRepliesOnThePlatformThread) {
  flutter::MethodChannel<EncodableValue> channel(messenger(), "c", &Codec());
  channel.SetMethodCallHandler([](const auto& call, Result result) {
    EXPECT_EQ(call.method_name(), "echo");
    result->Success(*call.arguments());
  });
  const EncodableValue arguments(EncodableMap{{EncodableValue("k"), EncodableValue(3)}});
  ReplyRecord& reply = Call("c", "echo", arguments);
  ASSERT_EQ(reply.Count(), 1);
  EXPECT_EQ(reply.bytes, embedding::EncodeSuccessEnvelope(arguments));
  EXPECT_TRUE(reply.on_platform_thread);
  EXPECT_EQ(CorvaneFlutterEngineOutstandingReplies(engine_), 0u);
}

TEST_F(ChannelsTest, CallAnsweredFromAWorkerThreadReachesTheHost) {
  flutter::MethodChannel<EncodableValue> channel(messenger(), "c", &Codec());
  std::thread worker;
  // Moving the result into a worker makes the handler return unanswered; the reply then arrives
  // from that worker, so the test has to wait for it.
  channel.SetMethodCallHandler([&worker](const auto&, Result result) {
    worker = std::thread(
        [answer = std::move(result)] { answer->Error("E", "late", EncodableValue(1)); });
  });
  ReplyRecord& reply = Call("c", "work");
  ASSERT_TRUE(testing::Eventually([&reply] { return reply.Count() == 1; }));
  // Joined only after the reply is seen, by which point the worker is done with the result.
  worker.join();
  EXPECT_EQ(reply.bytes, embedding::EncodeErrorEnvelope("E", "late", EncodableValue(1)));
  EXPECT_FALSE(reply.on_platform_thread);
}

TEST_F(ChannelsTest, OnlyTheFirstAnswerIsSent) {
  flutter::MethodChannel<EncodableValue> channel(messenger(), "c", &Codec());
  // Every answer after the first on the same result is dropped.
  channel.SetMethodCallHandler([](const auto&, Result result) {
    result->Success(EncodableValue("first"));
    result->Error("second");
    result->NotImplemented();
  });
  ReplyRecord& reply = Call("c", "twice");
  EXPECT_EQ(reply.Count(), 1);
  EXPECT_EQ(reply.bytes, embedding::EncodeSuccessEnvelope(EncodableValue("first")));
}

TEST_F(ChannelsTest, CallNeverAnsweredGetsNoReplyAndIsForgottenAtDestruction) {
  flutter::MethodChannel<EncodableValue> channel(messenger(), "c", &Codec());
  // Dropping the result sends nothing, and the engine keeps the reply pending.
  channel.SetMethodCallHandler([](const auto&, Result) {});
  ReplyRecord& reply = Call("c", "dropped");
  EXPECT_EQ(reply.Count(), 0);
  EXPECT_EQ(CorvaneFlutterEngineOutstandingReplies(engine_), 1u);
  // TearDown destroys the engine with the reply still held; the sanitizer builds check that
  // nothing leaks and nothing is called.
}

TEST_F(ChannelsTest, CallsNobodyImplementsGetTheEmptyReply) {
  flutter::MethodChannel<EncodableValue> channel(messenger(), "c", &Codec());
  channel.SetMethodCallHandler([](const auto&, Result result) { result->NotImplemented(); });
  ReplyRecord& not_implemented = Call("c", "unknown");
  // Raw bytes sent without Call's encoding.
  ReplyRecord& malformed = Send("c", testing::HexBytes("03 01"));
  ReplyRecord& no_handler = Call("elsewhere", "m");
  // A null handler removes the channel's handler, so the next call behaves like one to an
  // unhandled channel.
  channel.SetMethodCallHandler(nullptr);
  ReplyRecord& removed = Call("c", "m");
  // Four ways of having no answer, and every one gets exactly one empty reply.
  for (ReplyRecord* reply : {&not_implemented, &malformed, &no_handler, &removed}) {
    EXPECT_EQ(reply->Count(), 1);
    EXPECT_TRUE(reply->bytes.empty());
  }
}

TEST_F(ChannelsTest, InvokeMethodSendsTheCallAndHearsThatDartHasNoHandler) {
  flutter::MethodChannel<EncodableValue> channel(messenger(), "c", &Codec());
  bool not_implemented = false;
  // Only the not-implemented callback is supplied. The host callback records the message without
  // replying, yet the result hears "not implemented" before InvokeMethod returns.
  channel.InvokeMethod("ping", std::make_unique<EncodableValue>(5),
                       std::make_unique<flutter::MethodResultFunctions<EncodableValue>>(
                           nullptr, nullptr, [&not_implemented] { not_implemented = true; }));
  const std::vector<Message> messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].channel, "c");
  EXPECT_EQ(messages[0].bytes, embedding::EncodeMethodCall("ping", EncodableValue(5)));
  EXPECT_TRUE(messages[0].on_platform_thread);
  EXPECT_TRUE(not_implemented);
}

TEST_F(ChannelsTest, EventChannelFollowsListenAndCancel) {
  flutter::EventChannel<EncodableValue> channel(messenger(), "e", &Codec());
  std::unique_ptr<flutter::EventSink<EncodableValue>> sink;
  int cancels = 0;
  channel.SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
      [&sink](const EncodableValue* arguments, Sink&& events) -> StreamError {
        if (arguments && *arguments == EncodableValue("refuse")) {
          return std::make_unique<flutter::StreamHandlerError<EncodableValue>>(
              "E_LISTEN", "refused", std::make_unique<EncodableValue>(2));
        }
        sink = std::move(events);
        sink->Success(EncodableValue("hello"));
        return nullptr;
      },
      [&cancels](const EncodableValue*) -> StreamError {
        ++cancels;
        return nullptr;
      }));

  // The event sent inside the listen handler reaches the host as a separate message, not as part
  // of the listen's reply.
  ReplyRecord& listen = Call("e", "listen");
  EXPECT_EQ(listen.bytes, testing::HexBytes("00 00"));
  ASSERT_NE(sink, nullptr);
  sink->Error("E_EVENT", "bad", EncodableValue(7));
  sink->EndOfStream();
  const std::vector<Message> messages = Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].bytes, embedding::EncodeSuccessEnvelope(EncodableValue("hello")));
  EXPECT_EQ(messages[1].bytes, embedding::EncodeErrorEnvelope("E_EVENT", "bad", EncodableValue(7)));
  // End of stream arrives as an empty message.
  EXPECT_TRUE(messages[2].bytes.empty());

  // The first cancel reaches the handler. The second finds no active stream and gets the channel's
  // own error without calling the handler.
  EXPECT_EQ(Call("e", "cancel").bytes, testing::HexBytes("00 00"));
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(
      Call("e", "cancel").bytes,
      embedding::EncodeErrorEnvelope("error", "No active stream to cancel", EncodableValue()));
  EXPECT_EQ(Call("e", "listen", EncodableValue("refuse")).bytes,
            embedding::EncodeErrorEnvelope("E_LISTEN", "refused", EncodableValue(2)));
  // A refused listen leaves nothing to cancel.
  EXPECT_EQ(
      Call("e", "cancel").bytes,
      embedding::EncodeErrorEnvelope("error", "No active stream to cancel", EncodableValue()));
  EXPECT_EQ(cancels, 1);
  // A method the event channel does not know gets an empty reply.
  EXPECT_TRUE(Call("e", "pause").bytes.empty());
}

TEST_F(ChannelsTest, EventsFromSeveralThreadsKeepEachThreadsOrder) {
  flutter::EventChannel<EncodableValue> channel(messenger(), "e", &Codec());
  std::shared_ptr<flutter::EventSink<EncodableValue>> sink;
  channel.SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
      [&sink](const EncodableValue*, Sink&& events) -> StreamError {
        sink = std::move(events);
        return nullptr;
      },
      nullptr));
  Call("e", "listen");
  ASSERT_NE(sink, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEvents = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kEvents; ++i) {
        sink->Success(EncodableValue(EncodableList{EncodableValue(t), EncodableValue(i)}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // next[t] is the index thread t's next event must carry. Threads may interleave, but thread 2's
  // events 0, 1, 2 must appear in that order whatever lies between them.
  std::vector<int> next(kThreads, 0);
  const std::vector<Message> messages = Messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const Message& message : messages) {
    // Events sent from worker threads are reported as off the platform thread.
    EXPECT_FALSE(message.on_platform_thread);
    const embedding::DecodedEnvelope envelope = embedding::DecodeEnvelope(message.bytes);
    const auto& list = std::get<EncodableList>(envelope.value);
    const int thread = std::get<int32_t>(list[0]);
    EXPECT_EQ(std::get<int32_t>(list[1]), next[thread]++);
  }
}

TEST_F(ChannelsTest, TheViewIsAChildThatJoinsTheTopLevelWindowWhenAttached) {
  HWND view = registrar_->GetView()->GetNativeWindow();
  HWND top_level = CorvaneFlutterEngineGetTopLevelWindow(engine_);
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view, top_level);
  EXPECT_TRUE(test_plugin::IsTopLevelWindow(top_level));
  // Under the message-only parent, as while a registrant runs: its own root.
  EXPECT_FALSE(test_plugin::IsTopLevelWindow(view));
  EXPECT_EQ(test_plugin::RootWindow(view), view);

  // Attaching reparents the view under the engine's top-level window.
  CorvaneFlutterEngineAttachView(engine_);
  EXPECT_FALSE(test_plugin::IsTopLevelWindow(view));
  EXPECT_EQ(test_plugin::RootWindow(view), top_level);
}

TEST_F(ChannelsTest, WindowMessagesGoThroughTheDelegatesOnThePlatformThread) {
  CorvaneFlutterEngineAttachView(engine_);
  HWND view = registrar_->GetView()->GetNativeWindow();
  HWND window = test_plugin::RootWindow(view);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(window, view);
  const UINT handled = test_plugin::RegisterMessage("CorvaneChannelsTestHandled");
  const UINT passed = test_plugin::RegisterMessage("CorvaneChannelsTestPassed");
  ASSERT_NE(handled, passed);
  EXPECT_EQ(handled, test_plugin::RegisterMessage("CorvaneChannelsTestHandled"));

  // The test's own thread counts as the platform thread because it is the one that pumps the
  // engine's messages below.
  const std::thread::id platform_thread = std::this_thread::get_id();
  struct Seen {
    UINT message;
    HWND window;
    bool on_platform_thread;
  };
  std::vector<Seen> first_saw;
  std::vector<Seen> second_saw;
  // Records only the two test messages, noting whether the delegate ran on the test's thread.
  auto record = [&](std::vector<Seen>& seen, HWND hwnd, UINT message) {
    if (message == handled || message == passed) {
      seen.push_back({message, hwnd, std::this_thread::get_id() == platform_thread});
    }
  };
  // Returning a value ends the delegate chain for that message; nullopt passes it on to the next
  // delegate in registration order.
  const int first = registrar_->RegisterTopLevelWindowProcDelegate(
      [&](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        record(first_saw, hwnd, message);
        if (message == handled) return 7;
        return std::nullopt;
      });
  registrar_->RegisterTopLevelWindowProcDelegate(
      [&](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        record(second_saw, hwnd, message);
        return std::nullopt;
      });

  // Posts from another thread and joins it, so the message is queued on return; the delegates
  // still run only when the test pumps messages.
  auto post_from_worker = [](HWND target, UINT message) {
    bool posted = false;
    std::thread([&posted, target, message] {
      posted = test_plugin::PostToWindow(target, message, 0);
    }).join();
    return posted;
  };
  // Pumps the engine's messages in 50 ms runs until done holds or 20 s pass, then checks done once
  // more.
  auto run_until = [this](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      CorvaneFlutterEngineRunMessages(engine_, 50);
    }
    return done();
  };

  // Posted to the view first: its procedure gives every message the default handling, so no
  // delegate sees it; what follows it through the same queue shows that it has been run.
  ASSERT_TRUE(post_from_worker(view, handled));
  ASSERT_TRUE(post_from_worker(window, handled));
  ASSERT_TRUE(post_from_worker(window, passed));
  // passed was posted last, so once the second delegate sees it, both window messages have been
  // dispatched and first_saw can be checked.
  ASSERT_TRUE(run_until([&] { return second_saw.size() == 1; }));
  ASSERT_EQ(first_saw.size(), 2u);
  EXPECT_EQ(first_saw[0].message, handled);
  EXPECT_EQ(first_saw[1].message, passed);
  // The first delegate handled its message, so the second never saw it.
  EXPECT_EQ(second_saw[0].message, passed);
  for (const Seen& seen : first_saw) {
    EXPECT_EQ(seen.window, window);
    EXPECT_TRUE(seen.on_platform_thread);
  }

  // With the first delegate gone, handled now reaches the second one, and first_saw stays at two.
  registrar_->UnregisterTopLevelWindowProcDelegate(first);
  ASSERT_TRUE(post_from_worker(window, handled));
  ASSERT_TRUE(run_until([&] { return second_saw.size() == 2; }));
  EXPECT_EQ(second_saw[1].message, handled);
  EXPECT_EQ(first_saw.size(), 2u);
}

TEST_F(ChannelsTest, WakeEndsARunOfMessagesEarly) {
  // A wake sent before the run starts is still honoured, so a 60 s run ends well within 30 s.
  std::thread([this] { CorvaneFlutterEngineWake(engine_); }).join();
  const auto start = std::chrono::steady_clock::now();
  CorvaneFlutterEngineRunMessages(engine_, 60000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The window is fetched through a wrapper that is then destroyed, yet posting works until the
// engine itself is destroyed.
TEST(EngineWindow, PostingToTheWindowOfADestroyedEngineFails) {
  CorvaneFlutterEngineRef engine = CorvaneFlutterEngineCreate(nullptr, nullptr);
  ASSERT_NE(engine, nullptr);
  HWND window = nullptr;
  {
    flutter::PluginRegistrarWindows registrar(CorvaneFlutterEngineGetRegistrar(engine));
    window = registrar.GetView()->GetNativeWindow();
  }
  const UINT message = test_plugin::RegisterMessage("CorvaneEngineWindowTest");
  EXPECT_TRUE(test_plugin::PostToWindow(window, message, 0));
  CorvaneFlutterEngineDestroy(engine);
  EXPECT_FALSE(test_plugin::PostToWindow(window, message, 0));
}

// Counts its destructions in a shared counter, showing which plugins die with the engine.
class CountedPlugin : public flutter::Plugin {
 public:
  explicit CountedPlugin(std::atomic<int>& destroyed) : destroyed_(destroyed) {}
  ~CountedPlugin() override { ++destroyed_; }

 private:
  std::atomic<int>& destroyed_;
};

TEST(PluginRegistrarManager, EngineDestructionDestroysTheRegistrarAndItsPlugins) {
  std::atomic<int> destroyed{0};
  CorvaneFlutterEngineRef engine = CorvaneFlutterEngineCreate(nullptr, nullptr);
  ASSERT_NE(engine, nullptr);
  FlutterDesktopPluginRegistrarRef core = CorvaneFlutterEngineGetRegistrar(engine);
  auto* manager = flutter::PluginRegistrarManager::GetInstance();
  // The manager keeps one wrapper per core registrar, so asking twice returns the same one.
  auto* registrar = manager->GetRegistrar<flutter::PluginRegistrarWindows>(core);
  EXPECT_EQ(manager->GetRegistrar<flutter::PluginRegistrarWindows>(core), registrar);
  registrar->AddPlugin(std::make_unique<CountedPlugin>(destroyed));
  registrar->AddPlugin(std::make_unique<CountedPlugin>(destroyed));
  EXPECT_NE(registrar->GetView()->GetNativeWindow(), nullptr);
  EXPECT_EQ(destroyed, 0);
  // Destroying the engine destroys the manager's wrapper and, with it, both plugins.
  CorvaneFlutterEngineDestroy(engine);
  EXPECT_EQ(destroyed, 2);
}

// Every plugin library carries its own wrapper, and each wrapper sets its own handler: the
// engine calls each distinct one once, a repeated one once.
std::atomic<int> first_handler_calls{0};
std::atomic<int> second_handler_calls{0};
void FirstDestructionHandler(FlutterDesktopPluginRegistrarRef) { ++first_handler_calls; }
void SecondDestructionHandler(FlutterDesktopPluginRegistrarRef) { ++second_handler_calls; }

TEST(PluginRegistrarManager, EachLibrarysDestructionHandlerIsCalledOnce) {
  // The counters are globals, so they are reset in case this test runs more than once in the
  // process.
  first_handler_calls = 0;
  second_handler_calls = 0;
  std::atomic<int> destroyed{0};
  CorvaneFlutterEngineRef engine = CorvaneFlutterEngineCreate(nullptr, nullptr);
  ASSERT_NE(engine, nullptr);
  FlutterDesktopPluginRegistrarRef core = CorvaneFlutterEngineGetRegistrar(engine);
  flutter::PluginRegistrarManager::GetInstance()
      ->GetRegistrar<flutter::PluginRegistrarWindows>(core)
      ->AddPlugin(std::make_unique<CountedPlugin>(destroyed));
  FlutterDesktopPluginRegistrarSetDestructionHandler(core, FirstDestructionHandler);
  FlutterDesktopPluginRegistrarSetDestructionHandler(core, SecondDestructionHandler);
  FlutterDesktopPluginRegistrarSetDestructionHandler(core, FirstDestructionHandler);
  CorvaneFlutterEngineDestroy(engine);
  EXPECT_EQ(first_handler_calls, 1);
  EXPECT_EQ(second_handler_calls, 1);
  // The wrapper's own handler ran too, though two others were set after it.
  EXPECT_EQ(destroyed, 1);
}

void CountCall(void* user_data) { ++*static_cast<int*>(user_data); }

TEST_F(ChannelsTest, NoTextureCanBeRegistered) {
  FlutterDesktopTextureRegistrarRef textures =
      FlutterDesktopRegistrarGetTextureRegistrar(CorvaneFlutterEngineGetRegistrar(engine_));
  ASSERT_NE(textures, nullptr);
  // Registration is refused with -1, and marking a frame available fails for any id.
  EXPECT_EQ(FlutterDesktopTextureRegistrarRegisterExternalTexture(textures, nullptr), -1);
  EXPECT_FALSE(FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(textures, 1));
  // A caller waits for this callback before it frees what the texture used.
  int calls = 0;
  // The callback runs before Unregister returns, even for an id that was never registered.
  FlutterDesktopTextureRegistrarUnregisterExternalTexture(textures, 1, CountCall, &calls);
  EXPECT_EQ(calls, 1);
  // A null callback is accepted.
  FlutterDesktopTextureRegistrarUnregisterExternalTexture(textures, 1, nullptr, nullptr);
}

TEST(EngineMessenger, AReferenceOutlivesTheEngineAndFindsItUnavailable) {
  CorvaneFlutterEngineRef engine = CorvaneFlutterEngineCreate(nullptr, nullptr);
  ASSERT_NE(engine, nullptr);
  // The extra reference keeps the messenger alive past the engine, and Lock hands back that same
  // reference.
  FlutterDesktopMessengerRef messenger = FlutterDesktopMessengerAddRef(
      FlutterDesktopPluginRegistrarGetMessenger(CorvaneFlutterEngineGetRegistrar(engine)));
  EXPECT_EQ(FlutterDesktopMessengerLock(messenger), messenger);
  EXPECT_TRUE(FlutterDesktopMessengerIsAvailable(messenger));
  FlutterDesktopMessengerUnlock(messenger);
  CorvaneFlutterEngineDestroy(engine);
  // After destruction the messenger still locks but reports itself unavailable and refuses sends;
  // the extra reference still has to be released.
  FlutterDesktopMessengerLock(messenger);
  EXPECT_FALSE(FlutterDesktopMessengerIsAvailable(messenger));
  const uint8_t byte = 0;
  EXPECT_FALSE(FlutterDesktopMessengerSend(messenger, "any", &byte, 1));
  FlutterDesktopMessengerUnlock(messenger);
  FlutterDesktopMessengerRelease(messenger);
}

}  // namespace
}  // namespace corvane
