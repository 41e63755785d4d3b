#ifndef CORVANE_EMBEDDING_WRAPPER_PLUGIN_REGISTRAR_H_
#define CORVANE_EMBEDDING_WRAPPER_PLUGIN_REGISTRAR_H_

#include <flutter_plugin_registrar.h>

#include <map>
#include <memory>
#include <set>

#include "binary_messenger.h"

namespace flutter {

// Base of every plugin: the registrar owns its plugins and destroys them with itself.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// A plugin's view of the engine: its messenger, and the place the plugins live.
class PluginRegistrar {
 public:
  // `core_registrar` and its messenger must remain valid as long as this object exists.
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
  virtual ~PluginRegistrar();
  PluginRegistrar(PluginRegistrar const&) = delete;
  PluginRegistrar& operator=(PluginRegistrar const&) = delete;

  BinaryMessenger* messenger() { return messenger_.get(); }

  void AddPlugin(std::unique_ptr<Plugin> plugin);

 protected:
  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }

  // Destroys the plugins now; a subclass calls this first in its destructor, so that the
  // plugins go before what the subclass provides them.
  void ClearPlugins();

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::set<std::unique_ptr<Plugin>> plugins_;
};

// One wrapper registrar per engine registrar, destroyed when the engine destroys its registrar.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();
  PluginRegistrarManager(PluginRegistrarManager const&) = delete;
  PluginRegistrarManager& operator=(PluginRegistrarManager const&) = delete;

  // T is PluginRegistrar or a subclass; the same T is to be asked for a given registrar each
  // time. Platform thread only.
  template <class T>
  T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
    auto found = registrars_.find(registrar_ref);
    if (found == registrars_.end()) {
      found = registrars_.emplace(registrar_ref, std::make_unique<T>(registrar_ref)).first;
      FlutterDesktopPluginRegistrarSetDestructionHandler(registrar_ref, OnRegistrarDestroyed);
    }
    return static_cast<T*>(found->second.get());
  }

  // Destroys every registrar wrapper (and their plugins) now.
  void Reset() { registrars_.clear(); }

 private:
  PluginRegistrarManager();
  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_PLUGIN_REGISTRAR_H_
