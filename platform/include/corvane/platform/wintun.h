#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace corvane::platform {

// An adapter as Wintun hands it out. Only Wintun knows what is behind it; it is passed back to
// Wintun unchanged.
struct WintunAdapter;
using WintunAdapterHandle = WintunAdapter*;

struct WintunCallResult {
  WintunAdapterHandle adapter = nullptr;
  std::uint32_t system_error = 0;  // the thread's last error when `adapter` is null
};

// wintun.dll, loaded. Destroying the object frees the library; adapters it handed out must be
// closed first. Names are UTF-8.
class WintunModule {
 public:
  virtual ~WintunModule() = default;
  // Looks up WintunCreateAdapter, WintunOpenAdapter and WintunCloseAdapter; true when all three
  // are there. Until it has returned true the calls below do nothing (open and create answer a
  // null adapter).
  virtual bool ResolveExports() = 0;
  virtual WintunCallResult OpenAdapter(const std::string& name) = 0;
  // Without a requested GUID: the system picks one.
  virtual WintunCallResult CreateAdapter(const std::string& name,
                                         const std::string& tunnel_type) = 0;
  virtual void CloseAdapter(WintunAdapterHandle adapter) = 0;
};

struct WintunLoadResult {
  std::unique_ptr<WintunModule> module;  // null on failure
  std::uint32_t system_error = 0;        // why, when it failed
};

// Loads Wintun's library. Wintun exists on Windows only; elsewhere every load fails (ENOSYS).
class WintunLoader {
 public:
  virtual ~WintunLoader() = default;
  // `path` is the library's full UTF-8 path: a bare name would send Windows through its DLL
  // search order, which a planted copy in the current folder could win.
  virtual WintunLoadResult Load(const std::string& path) = 0;
};

}  // namespace corvane::platform
