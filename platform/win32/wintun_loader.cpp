#include "win32/wintun_loader.h"

#include <windows.h>

#include <exception>
#include <optional>
#include <string>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

// The three entry points as Wintun documents them. WINAPI matters only for 32-bit builds, where
// it is the convention the library is built with.
using CreateAdapterFunction = WintunAdapterHandle(WINAPI*)(const WCHAR* name,
                                                           const WCHAR* tunnel_type,
                                                           const GUID* requested_guid);
using OpenAdapterFunction = WintunAdapterHandle(WINAPI*)(const WCHAR* name);
using CloseAdapterFunction = void(WINAPI*)(WintunAdapterHandle adapter);

template <typename Function>
Function Export(HMODULE library, const char* name) {
  // Through void (*)(): any function pointer converts to and from it, and compilers treat that
  // as the generic form, so no cast-function-type warning fires on the way.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

WintunCallResult NullWithLastError() { return WintunCallResult{nullptr, GetLastError()}; }

class Win32WintunModule final : public WintunModule {
 public:
  explicit Win32WintunModule(HMODULE library) : library_(library) {}
  Win32WintunModule(const Win32WintunModule&) = delete;
  Win32WintunModule& operator=(const Win32WintunModule&) = delete;
  ~Win32WintunModule() override { FreeLibrary(library_); }

  bool ResolveExports() override {
    create_ = Export<CreateAdapterFunction>(library_, "WintunCreateAdapter");
    open_ = Export<OpenAdapterFunction>(library_, "WintunOpenAdapter");
    close_ = Export<CloseAdapterFunction>(library_, "WintunCloseAdapter");
    if (create_ != nullptr && open_ != nullptr && close_ != nullptr) return true;
    // All or none: a partial set would let an adapter be opened that could never be closed.
    create_ = nullptr;
    open_ = nullptr;
    close_ = nullptr;
    return false;
  }

  WintunCallResult OpenAdapter(const std::string& name) override {
    if (open_ == nullptr) return WintunCallResult{nullptr, ERROR_PROC_NOT_FOUND};
    const std::optional<std::wstring> wide_name = Utf8ToWide(name);
    if (!wide_name) return WintunCallResult{nullptr, ERROR_NO_UNICODE_TRANSLATION};
    const WintunAdapterHandle adapter = open_(wide_name->c_str());
    return adapter != nullptr ? WintunCallResult{adapter, 0} : NullWithLastError();
  }

  WintunCallResult CreateAdapter(const std::string& name, const std::string& tunnel_type) override {
    if (create_ == nullptr) return WintunCallResult{nullptr, ERROR_PROC_NOT_FOUND};
    const std::optional<std::wstring> wide_name = Utf8ToWide(name);
    const std::optional<std::wstring> wide_type = Utf8ToWide(tunnel_type);
    if (!wide_name || !wide_type) return WintunCallResult{nullptr, ERROR_NO_UNICODE_TRANSLATION};
    const WintunAdapterHandle adapter = create_(wide_name->c_str(), wide_type->c_str(), nullptr);
    return adapter != nullptr ? WintunCallResult{adapter, 0} : NullWithLastError();
  }

  void CloseAdapter(WintunAdapterHandle adapter) override {
    if (close_ != nullptr && adapter != nullptr) close_(adapter);
  }

 private:
  const HMODULE library_;
  CreateAdapterFunction create_ = nullptr;
  OpenAdapterFunction open_ = nullptr;
  CloseAdapterFunction close_ = nullptr;
};

// A tunnel service has no one to click a "missing media" box away, so the load must not show one.
class NoErrorDialogs {
 public:
  NoErrorDialogs() {
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_);
  }
  NoErrorDialogs(const NoErrorDialogs&) = delete;
  NoErrorDialogs& operator=(const NoErrorDialogs&) = delete;
  ~NoErrorDialogs() { SetThreadErrorMode(previous_, nullptr); }

 private:
  DWORD previous_ = 0;
};

}  // namespace

WintunLoadResult Win32WintunLoader::Load(const std::string& path) {
  if (path.empty()) return WintunLoadResult{nullptr, ERROR_INVALID_PARAMETER};
  const std::optional<std::wstring> wide_path = Utf8ToWide(path);
  if (!wide_path) return WintunLoadResult{nullptr, ERROR_NO_UNICODE_TRANSLATION};
  HMODULE library = nullptr;
  DWORD error = 0;
  {
    const NoErrorDialogs quiet;
    library = LoadLibraryW(wide_path->c_str());
    if (library == nullptr) error = GetLastError();
  }
  if (library == nullptr) return WintunLoadResult{nullptr, error};
  try {
    return WintunLoadResult{std::make_unique<Win32WintunModule>(library), 0};
  } catch (const std::exception&) {
    FreeLibrary(library);
    return WintunLoadResult{nullptr, ERROR_NOT_ENOUGH_MEMORY};
  }
}

}  // namespace corvane::platform::win32
