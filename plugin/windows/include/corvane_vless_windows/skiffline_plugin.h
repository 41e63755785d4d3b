#ifndef CORVANE_VLESS_WINDOWS_SKIFFLINE_PLUGIN_H_
#define CORVANE_VLESS_WINDOWS_SKIFFLINE_PLUGIN_H_

// The plugin's registration entries. The application's generated registrant calls the first.
#include <flutter_plugin_registrar.h>

#if defined(_WIN32)
#if defined(FLUTTER_PLUGIN_IMPL)
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif
#else
#define FLUTTER_PLUGIN_EXPORT
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FLUTTER_PLUGIN_EXPORT void SkifflinePluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"

namespace flutter {
class PluginRegistrarWindows;
}

// The same, for a caller that already holds the registrar object.
FLUTTER_PLUGIN_EXPORT void SkifflinePluginRegisterWithRegistrar(
    flutter::PluginRegistrarWindows* registrar);
#endif

#endif  // CORVANE_VLESS_WINDOWS_SKIFFLINE_PLUGIN_H_
