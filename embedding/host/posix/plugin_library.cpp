/*
 * Loads a plugin library with dlopen and looks up its registration function with dlsym, and never
 * calls dlclose on the handle. Failures are returned through `error`, which holds the dlerror text
 * when one is available.
 */
#include <dlfcn.h>

#include "plugin_library.h"

namespace corvane::flutter_host {

namespace {

class DynamicLibrary final : public PluginLibrary {
 public:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}

  PluginRegistrationFunction RegistrationFunction(const std::string& name,
                                                  std::string& error) override {
    // Clears any earlier dlerror state, so the dlerror call after a failed lookup reports only
    // this one.
    dlerror();
    void* symbol = dlsym(handle_, name.c_str());
    if (!symbol) {
      const char* reason = dlerror();
      // dlsym can return null without an error being set, for example when the symbol's value is
      // null; in that case a generic reason is used.
      error = reason ? reason : "no such function: " + name;
      return nullptr;
    }
    return reinterpret_cast<PluginRegistrationFunction>(symbol);
  }

 private:
  void* handle_;  // never closed, see PluginLibrary
};

}  // namespace

std::unique_ptr<PluginLibrary> LoadPluginLibrary(const std::string& path, std::string& error) {
  // RTLD_NOW resolves every symbol at load time, so missing dependencies fail here instead of
  // later. RTLD_LOCAL keeps the plugin's symbols out of the global namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    error = reason ? reason : "cannot load " + path;
    return nullptr;
  }
  return std::make_unique<DynamicLibrary>(handle);
}

}  // namespace corvane::flutter_host
