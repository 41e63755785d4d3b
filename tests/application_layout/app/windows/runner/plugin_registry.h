#ifndef LAYOUT_APP_PLUGIN_REGISTRY_H_
#define LAYOUT_APP_PLUGIN_REGISTRY_H_

#include <flutter_plugin_registrar.h>

#include <string>

// Hands out one registrar per plugin name, as the engine object of Flutter's client wrapper does
// for the generated registrant.
class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;
  virtual FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(
      const std::string& plugin_name) = 0;
};

#endif  // LAYOUT_APP_PLUGIN_REGISTRY_H_
