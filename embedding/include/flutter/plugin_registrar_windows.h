#ifndef CORVANE_EMBEDDING_WRAPPER_PLUGIN_REGISTRAR_WINDOWS_H_
#define CORVANE_EMBEDDING_WRAPPER_PLUGIN_REGISTRAR_WINDOWS_H_

#include <flutter_windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "flutter_view.h"
#include "plugin_registrar.h"

namespace flutter {

// A delegate for the top-level window's procedure: it returns a value only when it handled the
// message and no one else is to see it.
using WindowProcDelegate =
    std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

// The registrar with what Windows plugins get besides the messenger: the view and the top-level
// window's messages.
class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar);
  ~PluginRegistrarWindows() override;
  PluginRegistrarWindows(PluginRegistrarWindows const&) = delete;
  PluginRegistrarWindows& operator=(PluginRegistrarWindows const&) = delete;

  // Null when the engine runs without a view.
  FlutterView* GetView() { return view_.get(); }

  // Delegates run on the platform thread in the order they were registered. Returns the id to
  // unregister it with. Platform thread only.
  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate);
  void UnregisterTopLevelWindowProcDelegate(int proc_id);

 private:
  static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   void* user_data, LRESULT* result);
  std::optional<LRESULT> CallTopLevelWindowProcDelegates(HWND hwnd, UINT message, WPARAM wparam,
                                                         LPARAM lparam);

  std::unique_ptr<FlutterView> view_;
  std::map<int, WindowProcDelegate> window_proc_delegates_;
  int next_window_proc_delegate_id_ = 1;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_PLUGIN_REGISTRAR_WINDOWS_H_
