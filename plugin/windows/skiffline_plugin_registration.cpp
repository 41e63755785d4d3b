/*
 * Exposes the plugin's registration for both registrar forms: the C handle is turned into the C++
 * Windows registrar through the registrar manager, and both forms end in
 * SkifflinePlugin::RegisterWithRegistrar.
 */
#include <flutter/plugin_registrar_windows.h>

#include "corvane_vless_windows/skiffline_plugin.h"
#include "skiffline_plugin.h"

void SkifflinePluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  corvane::plugin::SkifflinePlugin::RegisterWithRegistrar(
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(
          registrar));
}

void SkifflinePluginRegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  corvane::plugin::SkifflinePlugin::RegisterWithRegistrar(registrar);
}
