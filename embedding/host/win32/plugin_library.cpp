/*
 * Loads a plugin DLL with LoadLibraryW from a UTF-8 path and finds its registration function with
 * GetProcAddress; the module is never freed. Failures set `error` to a message with the path or
 * function name and the numeric GetLastError code, and return null.
 */
#include <windows.h>

#include "plugin_library.h"
#include "win32/wide_text.h"

namespace corvane::flutter_host {

namespace {

// Only the numeric code is reported; it is not turned into system message text.
std::string SystemErrorText(DWORD code) { return "system error " + std::to_string(code); }

class Win32Library final : public PluginLibrary {
 public:
  explicit Win32Library(HMODULE module) : module_(module) {}

  PluginRegistrationFunction RegistrationFunction(const std::string& name,
                                                  std::string& error) override {
    // GetProcAddress takes the export name as narrow text, so `name` is passed as it is.
    FARPROC address = GetProcAddress(module_, name.c_str());
    if (!address) {
      error = "no exported function " + name + " (" + SystemErrorText(GetLastError()) + ")";
      return nullptr;
    }
    // The cast goes through void* to turn the FARPROC into the registration function's pointer
    // type.
    return reinterpret_cast<PluginRegistrationFunction>(reinterpret_cast<void*>(address));
  }

 private:
  HMODULE module_;  // never freed, see PluginLibrary
};

}  // namespace

std::unique_ptr<PluginLibrary> LoadPluginLibrary(const std::string& path, std::string& error) {
  // LoadLibraryW needs a wide path, so a path that is not valid UTF-8 is refused before any load
  // is tried.
  const std::optional<std::wstring> wide = platform::win32::Utf8ToWide(path);
  if (!wide) {
    error = "the path is not valid UTF-8: " + path;
    return nullptr;
  }
  HMODULE module = LoadLibraryW(wide->c_str());
  if (!module) {
    error = "cannot load " + path + " (" + SystemErrorText(GetLastError()) + ")";
    return nullptr;
  }
  return std::make_unique<Win32Library>(module);
}

}  // namespace corvane::flutter_host
