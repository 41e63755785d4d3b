#pragma once

#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/plugin_registrar_windows.h>

#include <memory>

#include "plugin_state.h"

namespace corvane::plugin {

// The plugin object the application's registrant creates: the method channel "skiffline", the
// event channel "skiffline/status", and the platform thread's window message.
class SkifflinePlugin : public flutter::Plugin {
 public:
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar);

  explicit SkifflinePlugin(flutter::PluginRegistrarWindows* registrar);
  ~SkifflinePlugin() override;
  SkifflinePlugin(const SkifflinePlugin&) = delete;
  SkifflinePlugin& operator=(const SkifflinePlugin&) = delete;

  void HandleMethodCall(const flutter::MethodCall<flutter::EncodableValue>& call,
                        std::unique_ptr<PluginState::Result> result);

 private:
  void AnswerTunnelState(PluginState::Result& result);

  flutter::PluginRegistrarWindows* registrar_;
  std::shared_ptr<PluginState> state_;
  std::unique_ptr<flutter::EventChannel<flutter::EncodableValue>> event_channel_;
  int window_proc_delegate_id_ = 0;
};

}  // namespace corvane::plugin
