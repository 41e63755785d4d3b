// Written by the Flutter tool.
#include "generated_plugin_registrant.h"

#include <corvane_vless_windows/skiffline_plugin.h>

void RegisterPlugins(PluginRegistry* registry) {
  SkifflinePluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("SkifflinePlugin"));
}
