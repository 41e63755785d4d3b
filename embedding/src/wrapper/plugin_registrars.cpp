/*
 * Implements the C++ plugin registrars over the engine's C registrar API. ReplyManager forwards
 * the first of a method call's answers to its reply callback and refuses the rest. PluginRegistrar
 * owns the plugins and the messenger built on the core registrar, and its Windows form adds the
 * view, when there is one, and the top-level window procedure delegates. One C callback is
 * registered while at least one delegate exists, with the registrar as user data, and it offers
 * each message to the delegates until one handles it.
 */
#include <flutter_windows.h>

#include <iostream>
#include <utility>
#include <vector>

#include "binary_messenger_impl.h"
#include "flutter/engine_method_result.h"
#include "flutter/plugin_registrar.h"
#include "flutter/plugin_registrar_windows.h"

namespace flutter {

namespace internal {

ReplyManager::ReplyManager(BinaryReply reply_handler) : reply_handler_(std::move(reply_handler)) {}

ReplyManager::~ReplyManager() {
  if (!answered_.load()) {
    std::cerr << "Warning: a method call was never answered; its caller waits forever."
              << std::endl;
  }
}

void ReplyManager::SendResponseData(const std::vector<uint8_t>* data) {
  // The exchange lets exactly one caller through even when answers race on different threads.
  if (answered_.exchange(true)) {
    std::cerr << "Error: only one of Success, Error or NotImplemented may be called, once. "
                 "Ignoring the repeated answer."
              << std::endl;
    return;
  }
  // Taken out and dropped with the answer: what it holds on the engine's messenger is not kept
  // for as long as the plugin keeps the result.
  const BinaryReply reply = std::move(reply_handler_);
  // No data answers with an empty reply.
  if (data) {
    reply(data->data(), data->size());
  } else {
    reply(nullptr, 0);
  }
}

}  // namespace internal

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef registrar)
    : registrar_(registrar),
      messenger_(std::make_unique<internal::BinaryMessengerImpl>(
          FlutterDesktopPluginRegistrarGetMessenger(registrar))) {}

PluginRegistrar::~PluginRegistrar() {
  // The plugins go before the messenger they use.
  ClearPlugins();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
  plugins_.insert(std::move(plugin));
}

void PluginRegistrar::ClearPlugins() { plugins_.clear(); }

PluginRegistrarManager::PluginRegistrarManager() = default;

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  // Created on first use and never freed.
  static PluginRegistrarManager* instance = new PluginRegistrarManager();
  return instance;
}

void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) {
  GetInstance()->registrars_.erase(registrar);
}

PluginRegistrarWindows::PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
    : PluginRegistrar(core_registrar) {
  // Without a view the member stays null.
  if (FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetView(core_registrar)) {
    view_ = std::make_unique<FlutterView>(view);
  }
}

PluginRegistrarWindows::~PluginRegistrarWindows() {
  // The plugins may still use the view and their delegates while they go.
  ClearPlugins();
  if (!window_proc_delegates_.empty()) {
    FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(),
                                                                      OnTopLevelWindowProc);
  }
}

int PluginRegistrarWindows::RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
  // The C callback is registered on the first delegate only, with this registrar as its user data;
  // later delegates only join the table.
  if (window_proc_delegates_.empty()) {
    FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar(),
                                                                    OnTopLevelWindowProc, this);
  }
  // Ids only grow, so an id that was unregistered is never handed out again by this registrar.
  const int id = next_window_proc_delegate_id_++;
  window_proc_delegates_.emplace(id, std::move(delegate));
  return id;
}

void PluginRegistrarWindows::UnregisterTopLevelWindowProcDelegate(int proc_id) {
  // An unknown id erases nothing and changes nothing; removing the last delegate unregisters the C
  // callback.
  if (window_proc_delegates_.erase(proc_id) > 0 && window_proc_delegates_.empty()) {
    FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(),
                                                                      OnTopLevelWindowProc);
  }
}

bool PluginRegistrarWindows::OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                  LPARAM lparam, void* user_data, LRESULT* result) {
  std::optional<LRESULT> handled =
      static_cast<PluginRegistrarWindows*>(user_data)->CallTopLevelWindowProcDelegates(
          hwnd, message, wparam, lparam);
  // The result is written only when a delegate handled the message; otherwise it is left untouched
  // and false is returned.
  if (handled) {
    *result = *handled;
  }
  return handled.has_value();
}

std::optional<LRESULT> PluginRegistrarWindows::CallTopLevelWindowProcDelegates(HWND hwnd,
                                                                               UINT message,
                                                                               WPARAM wparam,
                                                                               LPARAM lparam) {
  // A delegate may unregister itself or others while it runs: walk the ids taken before.
  std::vector<int> ids;
  ids.reserve(window_proc_delegates_.size());
  for (const auto& [id, delegate] : window_proc_delegates_) {
    ids.push_back(id);
  }
  for (int id : ids) {
    auto found = window_proc_delegates_.find(id);
    if (found == window_proc_delegates_.end()) {
      continue;
    }
    // Copied so the delegate stays alive for its call even if it unregisters itself and its table
    // entry is destroyed.
    WindowProcDelegate delegate = found->second;
    // The first delegate to return a value wins; those after it are not called for this message.
    if (std::optional<LRESULT> result = delegate(hwnd, message, wparam, lparam)) {
      return result;
    }
  }
  return std::nullopt;
}

}  // namespace flutter
