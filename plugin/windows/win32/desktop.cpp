#include "desktop.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <optional>
#include <string>

#include "corvane/platform/platform.h"
#include "win32/wide_text.h"

namespace corvane::plugin {

UINT RegisterUiMessage(const char* name) { return RegisterWindowMessageA(name); }

bool PostToRootWindow(HWND window, UINT message, std::uint32_t& error) {
  // A null window would post to this thread's queue, which no window procedure sees.
  HWND root = GetAncestor(window, GA_ROOT);
  if (root && PostMessageW(root, message, 0, 0)) {
    return true;
  }
  error = root ? GetLastError() : ERROR_INVALID_WINDOW_HANDLE;
  return false;
}

void WriteDebuggerOutput(const std::string& text) { OutputDebugStringA(text.c_str()); }

bool IsProcessElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool read =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) != FALSE;
  CloseHandle(token);
  return read && elevation.TokenIsElevated != 0;
}

bool RequestElevationRestart() {
  // The full path however long: a path cut at MAX_PATH would start another program, or none.
  const std::optional<std::wstring> path =
      platform::win32::Utf8ToWide(platform::DefaultPlatform().paths.ExecutablePath());
  if (!path || path->empty()) {
    return false;
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = path->c_str();
  info.lpParameters = L"--elevated";
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    return false;
  }
  if (info.hProcess) {
    CloseHandle(info.hProcess);
  }
  PostQuitMessage(0);
  return true;
}

}  // namespace corvane::plugin
