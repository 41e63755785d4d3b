#include <windows.h>

#include <string>

#include "flutter/generated_plugin_registrant.h"
#include "plugin_registry.h"

namespace {

// The application's engine would give each plugin its registrar. This runner is built, linked
// and installed to check the layout, never run, so it has none to give.
class EngineRegistry : public PluginRegistry {
 public:
  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string&) override {
    return nullptr;
  }
};

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int) {
  EngineRegistry registry;
  RegisterPlugins(&registry);
  return 0;
}
