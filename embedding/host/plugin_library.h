#pragma once

#include <flutter_plugin_registrar.h>

#include <memory>
#include <string>

namespace corvane::flutter_host {

// A plugin's registration function, as the engine's generated registrant calls it.
using PluginRegistrationFunction = void (*)(FlutterDesktopPluginRegistrarRef registrar);

// A plugin library, loaded by path. It stays loaded for the life of the process, as an engine's
// plugins do: threads a plugin failed to stop must never run in unmapped code.
class PluginLibrary {
 public:
  virtual ~PluginLibrary() = default;
  // Null, with `error` set, when the library has no such exported function.
  virtual PluginRegistrationFunction RegistrationFunction(const std::string& name,
                                                          std::string& error) = 0;
};

// Null, with `error` set, when the library cannot be loaded. `path` is UTF-8.
std::unique_ptr<PluginLibrary> LoadPluginLibrary(const std::string& path, std::string& error);

}  // namespace corvane::flutter_host
