#pragma once

#include <memory>
#include <string>

#include "plugin_state.h"

// The detached worker threads that connect, restart, disconnect and measure delays. Each holds
// the shared state, never the plugin object, so an application that quits while a worker runs
// leaves that worker with valid state; the worker then answers and sends nothing.
namespace corvane::plugin {

using SharedResult = std::shared_ptr<PluginState::Result>;

void StartConnectWorker(std::shared_ptr<PluginState> state, std::string configuration,
                        bool proxy_only, SharedResult result);
void StartRestartWorker(std::shared_ptr<PluginState> state, std::string configuration,
                        bool proxy_only, SharedResult result);
void StartDisconnectWorker(std::shared_ptr<PluginState> state, SharedResult result);
void StartServerDelayWorker(std::shared_ptr<PluginState> state, std::string configuration,
                            std::string url, std::unique_ptr<PluginState::Result> result);
void StartConnectedDelayWorker(std::shared_ptr<PluginState> state, std::string url,
                               std::unique_ptr<PluginState::Result> result);

// The engine's unexpected-exit relay: the in-process TUN session ended on its own.
void OnVpnUnexpectedExit(PluginState& state);

}  // namespace corvane::plugin
