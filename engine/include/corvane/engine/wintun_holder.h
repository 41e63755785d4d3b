#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "corvane/engine/adapter_keeper.h"
#include "corvane/platform/adapters.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/wintun.h"

namespace corvane {

// Holds the persistent "Corvane" Wintun adapter between sessions, so that Windows keeps the
// adapter (and the network profile tied to it) instead of creating a new one for every
// connection. A session's tun2socks opens the adapter itself; the holder lets go of it first.
//
// Every public operation is serialised by one lock. Failures are written to the tunnel log and
// answered as false, never thrown.
class WintunHolder final : public AdapterKeeper {
 public:
  static constexpr const char* kAdapterName = "Corvane";
  static constexpr const char* kTunnelType = "Corvane WinTUN";
  static constexpr const char* kLibraryName = "wintun.dll";

  // The process's working directory, UTF-8; empty when unknown.
  using WorkingDirectory = std::function<std::string()>;

  // The process-wide holder on the default platform, built on first use. At process exit it
  // closes the adapter it holds and frees the library, without logging; the object itself is
  // never destroyed, so calls from later static destructors stay safe.
  static WintunHolder& Instance();

  WintunHolder(platform::WintunLoader& loader, platform::Paths& paths,
               WorkingDirectory working_directory);
  // Closes a held adapter and frees the library; logs nothing.
  ~WintunHolder() override;
  WintunHolder(const WintunHolder&) = delete;
  WintunHolder& operator=(const WintunHolder&) = delete;

  // Opens the adapter, or creates it when it does not exist. True when it is held afterwards.
  bool EnsurePersistentAdapter() override;
  // Closes the held adapter, if any; the library stays loaded for the next Ensure.
  void ReleaseForVpnSession() override;

 private:
  class ExitTeardown;

  bool LoadWintun();    // with mutex_ held
  void UnloadWintun();  // with mutex_ held
  void LetGo() noexcept;

  platform::WintunLoader& loader_;
  platform::Paths& paths_;
  const WorkingDirectory working_directory_;

  std::mutex mutex_;
  // Non-null only while exports_resolved_: the adapter is closed through the module.
  platform::WintunAdapterHandle adapter_ = nullptr;
  std::unique_ptr<platform::WintunModule> module_;
  // Whether the module's create, open and close functions are all there (never some of them).
  bool exports_resolved_ = false;
};

// std::filesystem::current_path as UTF-8; empty when it cannot be read.
std::string CurrentWorkingDirectory();

// Where wintun.dll is looked for, first match wins: <working>\xray, <working>, <parent of
// working>\xray, <program>\xray, <program>, <program>\data\flutter_assets\xray — the layouts of
// a development checkout, a portable copy and the installed Flutter application. Only regular
// files count; a candidate whose status cannot be read is passed over. An empty directory is
// unknown and its candidates are skipped. Answers the UTF-8 path, or empty when none exists.
std::string FindWintunDll(const std::string& working_directory,
                          const std::string& program_directory);

// Whether an adapter named exactly "Corvane" (case-sensitive) exists. Takes no lock.
bool IsWintunAdapterPresent(platform::NetworkAdapters& adapters);
bool IsWintunAdapterPresent();

}  // namespace corvane
