/*
 * Connects the Dart side to the VPN. The constructor builds the shared PluginState, registers the
 * "skiffline" method handler and the "skiffline/status" event stream, and gives the state the
 * view's window and a registered message so that work reaches the platform thread.
 * HandleMethodCall checks each call's arguments and then either answers at once or moves the
 * call's result into a worker, which answers later through the state. Status ticks read their
 * totals from the tunnel service when ShouldUseTunnelService says so, and from the engine in this
 * process otherwise. The destructor retires the state before it stops the engine, so workers that
 * outlive the plugin answer and send nothing.
 */
#include "skiffline_plugin.h"

#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "connection_route.h"
#include "connection_workers.h"
#include "corvane/engine/process_journals.h"
#include "corvane/engine/vpn_engine.h"
#include "desktop.h"
#include "method_arguments.h"
#include "plugin_log.h"
#include "user_proxy.h"
#include "vpn_ipc_client.h"

namespace corvane::plugin {

using flutter::EncodableMap;
using flutter::EncodableValue;

namespace {

constexpr char kInvalidArguments[] = "INVALID_ARGUMENTS";
constexpr char kMissingRemarkOrConfig[] = "Missing remark or config";
constexpr char kElevationDenied[] =
    "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.";

// Used as the state's clock: steady time never jumps when the wall clock is set, and only
// differences between two readings mean anything.
std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One status tick's reading: from the tunnel service while it is installed (its session may
// have ended meanwhile), otherwise from the engine in this process.
ConnectionReading ReadConnection() {
  // ShouldUseTunnelService is asked on every tick, so the source of the reading can change from
  // one tick to the next.
  if (ShouldUseTunnelService()) {
    return ReadServiceConnection(ipc::VpnIpcClient::Client(), ProcessUserProxy());
  }
  ConnectionReading reading;
  // GetStats fills both totals in place; unlike the service path, read is set whatever the engine
  // reports, so these totals always count.
  VpnEngine::Instance().GetStats(reading.uplink, reading.downlink);
  reading.read = true;
  reading.ready = VpnEngine::Instance().IsTunnelReady();
  return reading;
}

// The connect methods' common arguments, or the rejection already sent.
struct ConnectArguments {
  std::string configuration;
  bool proxy_only = false;
};

// Shared by startVless and restartVless: on a value that is not a map, or on a missing remark or
// config string, it sends INVALID_ARGUMENTS itself and returns nullopt, so the caller only has to
// return.
std::optional<ConnectArguments> ReadConnectArguments(const EncodableValue* arguments,
                                                     const char* not_a_map_message,
                                                     PluginState::Result& result) {
  const EncodableMap* map = ArgumentMap(arguments);
  if (!map) {
    result.Error(kInvalidArguments, not_a_map_message);
    return std::nullopt;
  }
  const auto remark = StringArgument(*map, "remark");
  auto configuration = StringArgument(*map, "config");
  if (!remark || !configuration) {
    result.Error(kInvalidArguments, kMissingRemarkOrConfig);
    return std::nullopt;
  }
  // The remark is checked for presence only and is not passed on; the configuration is moved out
  // of its optional.
  return ConnectArguments{std::move(*configuration), FlagArgument(*map, "proxy_only")};
}

}  // namespace

// The registrar takes ownership of the plugin object, so the plugin lives for as long as the
// registrar keeps it.
void SkifflinePlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  registrar->AddPlugin(std::make_unique<SkifflinePlugin>(registrar));
}

SkifflinePlugin::SkifflinePlugin(flutter::PluginRegistrarWindows* registrar)
    : registrar_(registrar),
      state_(std::make_shared<PluginState>(PluginState::Connections{ChooseRoute, IsProcessElevated},
                                           ReadConnection, SteadyNow)) {
  // A TUN session's leftovers need an elevated process to be undone; a plain one leaves them.
  SetNetworkChangesAllowed(IsProcessElevated);
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  {
    // The channel object itself is not kept: its handler stays registered with the messenger.
    flutter::MethodChannel<EncodableValue> methods(registrar_->messenger(), "skiffline", &codec);
    methods.SetMethodCallHandler([this](const flutter::MethodCall<EncodableValue>& call,
                                        std::unique_ptr<PluginState::Result> result) {
      HandleMethodCall(call, std::move(result));
    });
  }

  // Unlike the method channel, the event channel object is kept for the plugin's lifetime in
  // event_channel_.
  event_channel_ = std::make_unique<flutter::EventChannel<EncodableValue>>(
      registrar_->messenger(), "skiffline/status", &codec);
  // Only the engine's exit callback gets this weak reference; the stream and window lambdas below
  // hold strong copies of the state.
  std::weak_ptr<PluginState> weak_state = state_;
  event_channel_->SetStreamHandler(
      std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
          [state = state_](const EncodableValue*,
                           std::unique_ptr<flutter::EventSink<EncodableValue>>&& sink)
              -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
            // The readiness check looks only at the engine in this process, and the state calls it
            // only while connected.
            state->Listen(std::move(sink), [] { return VpnEngine::Instance().IsTunnelReady(); });
            return nullptr;
          },
          [state = state_](const EncodableValue*)
              -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
            state->Cancel();
            return nullptr;
          }));

  HWND window = nullptr;
  // When the view or its native window is missing, window stays null and SetUiWindow still
  // receives it, so any work that cannot be posted runs on the calling thread, except channel
  // sends.
  if (flutter::FlutterView* view = registrar_->GetView(); !view) {
    LogMessage("Warning: GetView returned null");
  } else if (window = view->GetNativeWindow(); !window) {
    LogMessage("Warning: GetNativeWindow returned null");
  } else {
    LogMessage("Main window handle obtained: " +
               std::to_string(reinterpret_cast<std::uintptr_t>(window)));
  }

  // Zero means the registration failed; it is logged and still handed to the state below.
  const UINT message = RegisterUiMessage("SKIFFLINE_INVOKE_UI_CALLBACK");
  if (message != 0) {
    LogMessage("Window message ID registered: " + std::to_string(message));
  } else {
    LogMessage("Error: Failed to register window message");
  }
  state_->SetUiWindow(window, message);

  // The delegate's optional result follows the registrar's rule: a value marks the message as
  // handled, nullopt lets normal processing go on.
  window_proc_delegate_id_ = registrar_->RegisterTopLevelWindowProcDelegate(
      [state = state_](HWND, UINT posted, WPARAM, LPARAM) {
        return state->HandleWindowMessage(posted);
      });
  LogMessage(window_proc_delegate_id_ != 0 ? "Window proc delegate registered successfully"
                                           : "Warning: Failed to register window proc delegate");

  // The engine keeps its callback for the life of the process: it holds the state weakly.
  VpnEngine::Instance().SetUnexpectedExitCallback([weak_state] {
    // lock() fails once every strong owner, the plugin and all workers, is gone, and the
    // unexpected exit is then ignored.
    if (auto state = weak_state.lock()) {
      OnVpnUnexpectedExit(*state);
    }
  });
  LogMessage("Plugin initialized");
}

SkifflinePlugin::~SkifflinePlugin() {
  // Retire comes first, so a worker that finishes while the engine stops sends no answer or status
  // to a plugin being destroyed.
  state_->Retire();
  VpnEngine::Instance().Stop();
  // Only what the plugin itself set for a session in the service; nothing otherwise.
  ProcessUserProxy().Clear();
  if (window_proc_delegate_id_ != 0) {
    registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_delegate_id_);
    window_proc_delegate_id_ = 0;
  }
  // The sink and the queued work are released only after the window delegate is unregistered, so
  // no posted message can run them in between.
  state_->ReleaseListenerAndTasks();
}

// Cheap queries and argument errors are answered at once; the connect, stop, restart and delay
// calls move the result into a worker, which owns it from then on, and unknown names get
// NotImplemented.
void SkifflinePlugin::HandleMethodCall(const flutter::MethodCall<EncodableValue>& call,
                                       std::unique_ptr<PluginState::Result> result) {
  const std::string& method = call.method_name();
  const EncodableValue* arguments = call.arguments();

  if (method == "requestPermission") {
    // Permission counts as granted when the tunnel service will carry the connection or this
    // process is already elevated.
    result->Success(EncodableValue(ShouldUseTunnelService() || IsProcessElevated()));
  } else if (method == "initializeVless") {
    // initializeVless only checks that its arguments form a map, and then answers false.
    if (!ArgumentMap(arguments)) {
      result->Error(kInvalidArguments, "Invalid arguments for initializeVless");
      return;
    }
    LogMessage("initializeVless called");
    result->Success(EncodableValue(false));
  } else if (method == "startVless") {
    auto connect = ReadConnectArguments(arguments, "Invalid arguments for startVless", *result);
    if (!connect) return;
    StartConnectWorker(state_, std::move(connect->configuration), connect->proxy_only,
                       std::move(result));
  } else if (method == "stopVless") {
    LogMessage("stopVless called");
    StartDisconnectWorker(state_, std::move(result));
  } else if (method == "restartVless") {
    auto connect = ReadConnectArguments(arguments, "Invalid arguments for restartVless", *result);
    if (!connect) return;
    StartRestartWorker(state_, std::move(connect->configuration), connect->proxy_only,
                       std::move(result));
  } else if (method == "getVpnTunnelState") {
    AnswerTunnelState(*result);
  } else if (method == "getServerDelay") {
    const EncodableMap* map = ArgumentMap(arguments);
    // A missing map leaves both values empty, so one error covers a wrong argument type and a
    // missing key alike.
    auto configuration = map ? StringArgument(*map, "config") : std::nullopt;
    auto url = map ? StringArgument(*map, "url") : std::nullopt;
    if (!configuration || !url) {
      result->Error(kInvalidArguments, "Invalid arguments for getServerDelay");
      return;
    }
    StartServerDelayWorker(state_, std::move(*configuration), std::move(*url), std::move(result));
  } else if (method == "getConnectedServerDelay") {
    const EncodableMap* map = ArgumentMap(arguments);
    auto url = map ? StringArgument(*map, "url") : std::nullopt;
    if (!url) {
      result->Error(kInvalidArguments, "Invalid arguments for getConnectedServerDelay");
      return;
    }
    StartConnectedDelayWorker(state_, std::move(*url), std::move(result));
  } else if (method == "getCoreVersion") {
    const std::string version = VpnEngine::Instance().GetCoreVersion();
    LogMessage("getCoreVersion: " + version);
    result->Success(EncodableValue(version));
  } else if (method == "isProcessElevated") {
    result->Success(EncodableValue(IsProcessElevated()));
  } else if (method == "requestElevationRestart") {
    // An elevated process answers true without restarting; otherwise true only when
    // RequestElevationRestart succeeds, and ELEVATION_DENIED when it does not.
    if (IsProcessElevated() || RequestElevationRestart()) {
      result->Success(EncodableValue(true));
    } else {
      result->Error("ELEVATION_DENIED", kElevationDenied);
    }
  } else {
    result->NotImplemented();
  }
}

void SkifflinePlugin::AnswerTunnelState(PluginState::Result& result) {
  const bool connected = state_->is_connected;
  // running starts as the plugin's own flag and keeps that value when the service cannot be
  // queried; tunnel_ready and adapter_present then stay false.
  bool running = connected;
  bool tunnel_ready = false;
  bool adapter_present = false;
  if (ShouldUseTunnelService()) {
    // The service's session is the truth; when the service cannot be asked, only the plugin's
    // own flag is known.
    ipc::StatusPayload status;
    if (ipc::VpnIpcClient::QueryStatus(&status, nullptr)) {
      running = status.running;
      tunnel_ready = status.tunnel;
      // The adapter's presence is inferred from the session: for example running false with tunnel
      // true still answers true.
      adapter_present = status.running || status.tunnel;
    }
  } else {
    // Tunnel readiness counts only while the plugin itself holds the connection as established.
    tunnel_ready = connected && VpnEngine::Instance().IsTunnelReady();
    adapter_present = VpnEngine::Instance().IsAdapterPresent();
  }
  result.Success(EncodableValue(EncodableMap{
      {EncodableValue("running"), EncodableValue(running)},
      {EncodableValue("tunnelReady"), EncodableValue(tunnel_ready)},
      {EncodableValue("adapterPresent"), EncodableValue(adapter_present)},
  }));
}

}  // namespace corvane::plugin
