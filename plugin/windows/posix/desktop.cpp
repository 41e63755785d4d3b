/*
 * Supplies this platform's desktop hooks: a registered window message posted to the root window,
 * no debugger output, elevation meaning effective user id 0, and an elevated restart that is never
 * granted.
 */
#include "desktop.h"

#include <corvane_window_types.h>
#include <unistd.h>

namespace corvane::plugin {

UINT RegisterUiMessage(const char* name) { return CorvaneStandInRegisterWindowMessage(name); }

bool PostToRootWindow(HWND window, UINT message, std::uint32_t& error) {
  HWND root = CorvaneStandInGetAncestor(window, GA_ROOT);
  if (root && CorvaneStandInPostMessage(root, message, 0, 0)) {
    return true;
  }
  // The stand-in's only failure: the window is gone (Windows' ERROR_INVALID_WINDOW_HANDLE).
  error = 1400;
  return false;
}

void WriteDebuggerOutput(const std::string&) {}

bool IsProcessElevated() { return geteuid() == 0; }

bool RequestElevationRestart() { return false; }

}  // namespace corvane::plugin
