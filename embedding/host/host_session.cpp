/*
 * Hosts a plugin for testing. It loads the plugin library, creates an engine, registers the
 * plugin, and then runs script lines one by one on the thread that calls Run, pumping engine
 * messages between them. Each plugin message and each reply is written as one JSON output line.
 * Script lines come from a file read whole up front, or from standard input read on a detached
 * thread; either way a new line wakes the engine. Session::Run switches between waiting (for a
 * fixed time, an awaited event state or settled resources) and taking the next line. Plugin
 * callbacks record output and event states under mutex_. After quit or the end of the script,
 * outstanding calls get a grace period; any still unanswered are reported before the engine is
 * destroyed.
 */
#include "host_session.h"

#include <corvane_flutter_engine.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "corvane/embedding/standard_codec.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/platform/process_resources.h"
#include "host_script.h"
#include "json_values.h"
#include "output_lines.h"
#include "plugin_library.h"

namespace corvane::flutter_host {

namespace {

using Clock = std::chrono::steady_clock;

// How long the host waits at the end for answers still outstanding.
constexpr std::chrono::seconds kAnswerGrace{10};
// The longest the platform thread runs messages before it looks at the script again; lines and
// events wake it earlier.
constexpr std::chrono::milliseconds kLongestPump{250};

// Diagnostics go to standard error and are flushed by endl, so they stay apart from the JSON
// output lines.
void Diagnostic(const std::string& text) {
  std::cerr << "corvane-flutter-host: " << text << std::endl;
}

// What a plugin sent: "event" for an event envelope, "end_of_stream", or the method it called.
std::string DescribeSend(const uint8_t* message, size_t message_size) {
  // A method-call decode is tried before an envelope decode; bytes that fit neither give
  // "undecodable". Only the off_thread line uses this.
  if (message_size == 0) return "end_of_stream";
  const std::span<const uint8_t> bytes(message, message_size);
  try {
    return "method " + embedding::DecodeMethodCall(bytes).method;
  } catch (const embedding::CodecError&) {
  }
  try {
    embedding::DecodeEnvelope(bytes);
    return "event";
  } catch (const embedding::CodecError&) {
    return "undecodable";
  }
}

// The script's lines. From standard input they are read on a thread of their own, so that the
// platform thread keeps running messages while the next line is still to come.
class ScriptLines {
 public:
  struct Line {
    std::size_t number = 0;
    std::string text;
  };

  // Numbers start at 1 and count every pushed line, blank and comment lines included, so
  // diagnostics name the script's own line. The wake callback runs with mutex_ held.
  void Push(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({++count_, std::move(text)});
    if (wake_) {
      wake_();
    }
  }

  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    if (wake_) {
      wake_();
    }
  }

  // Called for each new line until cleared (with null).
  void SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
  }

  // `finished` turns true only after Finish and once every line is taken, so nullopt with
  // `finished` false means more lines may still come.
  std::optional<Line> Next(bool& finished) {
    std::lock_guard<std::mutex> lock(mutex_);
    finished = finished_ && lines_.empty();
    if (lines_.empty()) {
      return std::nullopt;
    }
    Line line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

 private:
  std::mutex mutex_;
  std::deque<Line> lines_;
  std::size_t count_ = 0;
  bool finished_ = false;
  std::function<void()> wake_;
};

// Returns null when the file cannot be opened. All lines are queued and finished before any wake
// is set, so reading a file triggers no wakes.
std::shared_ptr<ScriptLines> ReadScriptFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) {
    return nullptr;
  }
  auto lines = std::make_shared<ScriptLines>();
  for (std::string line; std::getline(in, line);) {
    lines->Push(std::move(line));
  }
  lines->Finish();
  return lines;
}

std::shared_ptr<ScriptLines> ReadStandardInput() {
  auto lines = std::make_shared<ScriptLines>();
  // Detached: a read of standard input cannot be interrupted, and the host must be able to end
  // while it blocks. It touches nothing but the lines it shares.
  std::thread([lines] {
    for (std::string line; std::getline(std::cin, line);) {
      lines->Push(std::move(line));
    }
    lines->Finish();
  }).detach();
  return lines;
}

class Session {
 public:
  Session(const HostOptions& options, OutputLines& output, Clock::time_point start)
      : options_(options), output_(output), start_(start) {}

  int Run(PluginRegistrationFunction register_plugin, ScriptLines& script);

 private:
  // The user_data of one outstanding call. pending_ owns it, keyed by its own address, so OnReply
  // can erase it through the pointer it was given.
  struct PendingCall {
    Session* session;
    std::string channel;
    std::string method;
  };

  // Static entry points for the engine; the Session (for messages) or the PendingCall (for
  // replies) comes back through user_data.
  static void OnPluginMessage(const char* channel, const uint8_t* message, size_t message_size,
                              bool on_platform_thread, void* user_data);
  static void OnReply(const uint8_t* reply, size_t reply_size, bool on_platform_thread,
                      void* user_data);

  void Execute(const ScriptLines::Line& line);
  void SendCall(const std::string& channel, const std::string& method,
                const flutter::EncodableValue& arguments);
  bool TakeEvent(const std::string& state);
  // Whether the process holds no more than at the baseline (or there is none).
  bool WithinAwaitedResources() const;
  void WriteResources(bool settled);
  std::size_t OutstandingCalls();

  // The start of a line, up to and including "kind". Called with mutex_ held.
  std::string LineStart(const std::string& channel, const char* kind) const;
  static void LineEnd(std::string& line, bool on_platform_thread);

  const HostOptions& options_;
  OutputLines& output_;
  const Clock::time_point start_;
  // Set by Run before any callback can arrive; the callbacks use it to wake the pump.
  CorvaneFlutterEngineRef engine_ = nullptr;

  // Guards what follows; output lines are written under it, so their order is the order in
  // which the host saw what they report.
  std::mutex mutex_;
  std::set<std::string> listened_;
  // For each event that was a list ending in a string, that string, in arrival order; wait-event
  // looks at those after the last one it matched.
  std::vector<std::string> event_states_;
  // Index into event_states_; entries before it were matched or passed over by an earlier
  // wait-event.
  std::size_t event_cursor_ = 0;
  std::map<PendingCall*, std::unique_ptr<PendingCall>> pending_;

  // Platform thread only.
  std::optional<Clock::time_point> wait_until_;
  // Set by wait-event together with wait_until_; while it is set, each loop pass looks for the
  // state.
  std::optional<std::string> awaited_state_;
  std::optional<platform::ProcessResources> resources_baseline_;
  // Set by resources with a time-out; the wait ends early once WithinAwaitedResources holds.
  bool awaiting_resources_ = false;
  bool quit_ = false;
  bool wait_event_timed_out_ = false;
};

// "t" is milliseconds since the start time that RunHost captured before loading the plugin.
std::string Session::LineStart(const std::string& channel, const char* kind) const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  std::string line = "{\"t\":" + std::to_string(elapsed) + ",\"channel\":";
  AppendJsonString(line, channel);
  line += ",\"kind\":\"";
  line += kind;
  line += '"';
  return line;
}

// Closes the JSON object, so every line begun with LineStart must pass through here before it is
// written, e.g. {"t":12,"channel":"c","kind":"event",...,"platform_thread":true}.
void Session::LineEnd(std::string& line, bool on_platform_thread) {
  line += ",\"platform_thread\":";
  line += on_platform_thread ? "true}" : "false}";
}

void Session::OnPluginMessage(const char* channel, const uint8_t* message, size_t message_size,
                              bool on_platform_thread, void* user_data) {
  auto* session = static_cast<Session*>(user_data);
  {
    std::lock_guard<std::mutex> lock(session->mutex_);
    // A message on a channel that is not listened to, including one just cancelled, is dropped
    // with only a diagnostic: no output line and no wake.
    if (session->listened_.count(channel) == 0) {
      Diagnostic(std::string("dropped a message on channel ") + channel +
                 ", which is not listened to");
      return;
    }
    // A send from another thread produces this extra line first, followed by the usual line marked
    // platform_thread false.
    if (!on_platform_thread) {
      // Flutter's messenger takes no lock for a send: off the platform thread it may lose the
      // message or crash, so a test treats this line as a failure of the plugin.
      std::string off_thread = session->LineStart(channel, "off_thread");
      off_thread += ",\"sent\":";
      AppendJsonString(off_thread, DescribeSend(message, message_size));
      LineEnd(off_thread, false);
      session->output_.Write(std::move(off_thread));
    }
    std::string line;
    if (message_size == 0) {
      line = session->LineStart(channel, "end_of_stream");
    } else {
      try {
        const embedding::DecodedEnvelope envelope =
            embedding::DecodeEnvelope(std::span<const uint8_t>(message, message_size));
        if (envelope.success) {
          line = session->LineStart(channel, "event");
          line += ",\"value\":" + ToJson(envelope.value);
          const auto* list = std::get_if<flutter::EncodableList>(&envelope.value);
          // A state is recorded only for a successful envelope whose value is a non-empty list
          // ending in a string; the event ["tunnel","connected"] records "connected" for
          // wait-event.
          const std::string* state =
              list && !list->empty() ? std::get_if<std::string>(&list->back()) : nullptr;
          if (state) {
            session->event_states_.push_back(*state);
          }
        } else {
          line = session->LineStart(channel, "error");
          AppendErrorMembers(line, envelope);
        }
      } catch (const embedding::CodecError& error) {
        line = session->LineStart(channel, "malformed");
        line += ",\"reason\":";
        AppendJsonString(line, error.what());
      }
    }
    LineEnd(line, on_platform_thread);
    session->output_.Write(std::move(line));
  }
  // The wake comes after the lock is released, so the platform thread can return from its pump and
  // check the new event state without blocking on mutex_.
  CorvaneFlutterEngineWake(session->engine_);
}

void Session::OnReply(const uint8_t* reply, size_t reply_size, bool on_platform_thread,
                      void* user_data) {
  auto* call = static_cast<PendingCall*>(user_data);
  Session* session = call->session;
  {
    std::lock_guard<std::mutex> lock(session->mutex_);
    std::string line;
    const auto method_member = [&line, call] {
      line += ",\"method\":";
      AppendJsonString(line, call->method);
    };
    // An empty reply means the plugin does not implement the method.
    if (reply_size == 0) {
      line = session->LineStart(call->channel, "not_implemented");
      method_member();
    } else {
      try {
        const embedding::DecodedEnvelope envelope =
            embedding::DecodeEnvelope(std::span<const uint8_t>(reply, reply_size));
        line = session->LineStart(call->channel, envelope.success ? "reply" : "error");
        method_member();
        if (envelope.success) {
          line += ",\"value\":" + ToJson(envelope.value);
        } else {
          AppendErrorMembers(line, envelope);
        }
      } catch (const embedding::CodecError& error) {
        line = session->LineStart(call->channel, "malformed");
        method_member();
        line += ",\"reason\":";
        AppendJsonString(line, error.what());
      }
    }
    LineEnd(line, on_platform_thread);
    session->output_.Write(std::move(line));
    // Erasing destroys the PendingCall; after this only `session` is used, for the wake.
    session->pending_.erase(call);  // `call` is gone from here on
  }
  CorvaneFlutterEngineWake(session->engine_);
}

void Session::SendCall(const std::string& channel, const std::string& method,
                       const flutter::EncodableValue& arguments) {
  // The message is encoded before the call is registered, so pending_ only ever holds calls that
  // reached the send.
  const std::vector<uint8_t> message = embedding::EncodeMethodCall(method, arguments);
  auto call = std::make_unique<PendingCall>(PendingCall{this, channel, method});
  PendingCall* raw = call.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call is registered before the send, so a reply that arrives at once, even on another
    // thread, finds its entry in pending_.
    pending_.emplace(raw, std::move(call));
  }
  CorvaneFlutterEngineSendToPlugin(engine_, channel.c_str(), message.data(), message.size(),
                                   OnReply, raw);
}

// Scans from the cursor and stops at the first match, moving the cursor just past it. With states
// [a, b, a] and the cursor at 0, TakeEvent("a") leaves the cursor at 1, and a second call leaves
// it at 3. Events that arrived before the wait-event line still count if they are past the cursor.
bool Session::TakeEvent(const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = event_cursor_; i < event_states_.size(); ++i) {
    if (event_states_[i] == state) {
      event_cursor_ = i + 1;
      return true;
    }
  }
  return false;
}

// Without a baseline the wait is satisfied at once. Otherwise both the thread count and the handle
// count must be at or below the baseline.
bool Session::WithinAwaitedResources() const {
  if (!resources_baseline_) return true;
  const platform::ProcessResources now = platform::CurrentProcessResources();
  return now.threads <= resources_baseline_->threads && now.handles <= resources_baseline_->handles;
}

// The counts are read before mutex_ is taken. The line has an empty channel, "null" for handles
// when they are unavailable, and platform_thread true because only Run calls this.
void Session::WriteResources(bool settled) {
  const platform::ProcessResources now = platform::CurrentProcessResources();
  std::lock_guard<std::mutex> lock(mutex_);
  std::string line = LineStart("", "resources");
  line += ",\"threads\":" + std::to_string(now.threads) +
          ",\"handles\":" + (now.handles ? std::to_string(*now.handles) : std::string("null")) +
          ",\"settled\":" + (settled ? "true" : "false");
  LineEnd(line, true);
  output_.Write(std::move(line));
}

std::size_t Session::OutstandingCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

// A line that fails to parse is reported with its number and skipped; the script goes on.
void Session::Execute(const ScriptLines::Line& line) {
  std::optional<ScriptAction> action;
  try {
    action = ParseScriptLine(line.text);
  } catch (const ScriptError& error) {
    Diagnostic("script line " + std::to_string(line.number) + ": " + error.what() + ": " +
               line.text);
    return;
  }
  if (!action) {
    return;
  }
  if (auto* call = std::get_if<CallAction>(&*action)) {
    SendCall(options_.channel, call->method, call->arguments);
  } else if (auto* listen = std::get_if<ListenAction>(&*action)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The channel is added before the listen call is sent, so events the plugin sends while
      // handling listen are kept.
      listened_.insert(listen->channel);
    }
    SendCall(listen->channel, "listen", flutter::EncodableValue());
  } else if (auto* cancel = std::get_if<CancelAction>(&*action)) {
    // As on the Dart side, the stream stops taking events before the plugin hears of it.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listened_.erase(cancel->channel);
    }
    SendCall(cancel->channel, "cancel", flutter::EncodableValue());
  } else if (auto* wait = std::get_if<WaitAction>(&*action)) {
    // A plain wait sets only the deadline; Run then just pumps messages until it passes.
    wait_until_ = Clock::now() + wait->duration;
  } else if (auto* wait_event = std::get_if<WaitEventAction>(&*action)) {
    wait_until_ = Clock::now() + wait_event->timeout;
    awaited_state_ = wait_event->state;
  } else if (auto* resources = std::get_if<ResourcesAction>(&*action)) {
    if (!resources->settle_timeout) {
      // Without a time-out the current counts become the baseline and are written at once as
      // settled.
      resources_baseline_ = platform::CurrentProcessResources();
      WriteResources(true);
    } else {
      wait_until_ = Clock::now() + *resources->settle_timeout;
      awaiting_resources_ = true;
    }
  } else {
    // QuitAction is the only alternative left.
    quit_ = true;
  }
}

int Session::Run(PluginRegistrationFunction register_plugin, ScriptLines& script) {
  // `this` becomes the user_data that the engine passes to OnPluginMessage.
  engine_ = CorvaneFlutterEngineCreate(OnPluginMessage, this);
  if (!engine_) {
    Diagnostic("cannot create the engine's window");
    return kCannotStart;
  }
  CorvaneFlutterEngineRef engine = engine_;
  // A line pushed from standard input wakes the pump through this, so a new line is handled
  // without waiting out kLongestPump.
  script.SetWake([engine] { CorvaneFlutterEngineWake(engine); });
  register_plugin(CorvaneFlutterEngineGetRegistrar(engine_));
  // As an application's runner: the view joins the top-level window after the registrants ran.
  CorvaneFlutterEngineAttachView(engine_);

  // While a wait is active, three checks run in order: the awaited event, settled resources, then
  // the deadline. Only when no wait is active is a script line taken.
  while (!quit_) {
    if (wait_until_) {
      if (awaited_state_ && TakeEvent(*awaited_state_)) {
        wait_until_.reset();
        awaited_state_.reset();
      } else if (awaiting_resources_ && WithinAwaitedResources()) {
        WriteResources(true);
        wait_until_.reset();
        awaiting_resources_ = false;
      } else if (Clock::now() >= *wait_until_) {
        // A wait-event time-out does not stop the script, but it changes the exit code to
        // kWaitEventTimedOut.
        if (awaited_state_) {
          Diagnostic("wait-event " + *awaited_state_ + " timed out");
          wait_event_timed_out_ = true;
        }
        if (awaiting_resources_) WriteResources(false);
        wait_until_.reset();
        awaited_state_.reset();
        awaiting_resources_ = false;
      }
    }
    if (!wait_until_) {
      bool finished = false;
      // After each line, messages that are already queued run with a zero time-out; the continue
      // then rechecks any wait that the line just began.
      if (std::optional<ScriptLines::Line> line = script.Next(finished)) {
        Execute(*line);
        // What is already queued runs between lines too, as between an engine's tasks.
        CorvaneFlutterEngineRunMessages(engine_, 0);
        continue;
      }
      // The end of the script ends the loop just as quit does.
      if (finished) {
        break;
      }
    }
    // Pumps for at most 250 ms, or until the deadline if that is sooner; a deadline 40.2 ms away
    // gives ceil 41 ms.
    auto pump = kLongestPump;
    if (wait_until_) {
      pump = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*wait_until_ - Clock::now()),
                        std::chrono::milliseconds(0), kLongestPump);
    }
    CorvaneFlutterEngineRunMessages(engine_, static_cast<uint32_t>(pump.count()));
  }

  // After the loop, messages keep running until no call is outstanding or 10 seconds have passed.
  const auto grace_end = Clock::now() + kAnswerGrace;
  while (OutstandingCalls() > 0 && Clock::now() < grace_end) {
    const auto pump =
        std::clamp(std::chrono::ceil<std::chrono::milliseconds>(grace_end - Clock::now()),
                   std::chrono::milliseconds(0), kLongestPump);
    CorvaneFlutterEngineRunMessages(engine_, static_cast<uint32_t>(pump.count()));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls that never got an answer are only reported; they do not change the exit code.
    for (const auto& [raw, call] : pending_) {
      Diagnostic("no answer to " + call->method + " on channel " + call->channel);
    }
  }

  // The wake is cleared before the engine is destroyed, so a line the standard-input thread pushes
  // later does not wake a destroyed engine.
  script.SetWake(nullptr);
  CorvaneFlutterEngineDestroy(engine_);
  engine_ = nullptr;
  return wait_event_timed_out_ ? kWaitEventTimedOut : kHostSucceeded;
}

}  // namespace

// Output, script file, plugin library and registration function are all checked first. Any failure
// returns kCannotStart before the standard-input reader has started.
int RunHost(const HostOptions& options) {
  const Clock::time_point start = Clock::now();
  std::ofstream output_file;
  if (options.output) {
    output_file.open(PathFromUtf8(*options.output), std::ios::binary | std::ios::trunc);
    if (!output_file) {
      Diagnostic("cannot write " + *options.output);
      return kCannotStart;
    }
  }
  std::shared_ptr<ScriptLines> script;
  if (options.script) {
    script = ReadScriptFile(*options.script);
    if (!script) {
      Diagnostic("cannot read the script " + *options.script);
      return kCannotStart;
    }
  }

  std::string error;
  std::unique_ptr<PluginLibrary> library = LoadPluginLibrary(options.plugin, error);
  if (!library) {
    Diagnostic("cannot load the plugin: " + error);
    return kCannotStart;
  }
  PluginRegistrationFunction register_plugin =
      library->RegistrationFunction(options.register_function, error);
  if (!register_plugin) {
    Diagnostic("the plugin has no registration function " + options.register_function + ": " +
               error);
    return kCannotStart;
  }

  if (!script) {
    script = ReadStandardInput();
  }
  // Output goes to the file when one is named, otherwise to standard output.
  OutputLines output(options.output ? static_cast<std::ostream&>(output_file) : std::cout);
  Session session(options, output, start);
  return session.Run(register_plugin, *script);
}

}  // namespace corvane::flutter_host
