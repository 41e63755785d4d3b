#include "corvane/engine/wintun_holder.h"

#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>
#include "corvane/engine/utf8_path.h"

#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  return !error && fs::is_regular_file(status);
}

// "C:\app\" and "C:\app" are the same folder, but only the latter gives its parent.
fs::path WithoutTrailingSeparator(fs::path directory) {
  if (!directory.has_filename() && directory.has_relative_path()) {
    directory = directory.parent_path();
  }
  return directory;
}

void AddWorkingDirectoryCandidates(const std::string& working_directory,
                                   std::vector<fs::path>& candidates) {
  if (working_directory.empty()) return;
  const fs::path work = WithoutTrailingSeparator(PathFromUtf8(working_directory));
  candidates.push_back(work / "xray" / WintunHolder::kLibraryName);
  candidates.push_back(work / WintunHolder::kLibraryName);
  candidates.push_back(work.parent_path() / "xray" / WintunHolder::kLibraryName);
}

void AddProgramDirectoryCandidates(const std::string& program_directory,
                                   std::vector<fs::path>& candidates) {
  if (program_directory.empty()) return;
  const fs::path program = WithoutTrailingSeparator(PathFromUtf8(program_directory));
  candidates.push_back(program / "xray" / WintunHolder::kLibraryName);
  candidates.push_back(program / WintunHolder::kLibraryName);
  candidates.push_back(program / "data" / "flutter_assets" / "xray" / WintunHolder::kLibraryName);
}

}  // namespace

std::string CurrentWorkingDirectory() {
  try {
    std::error_code error;
    const fs::path path = fs::current_path(error);
    return error ? std::string() : Utf8FromPath(path);
  } catch (const std::exception&) {
    // Not representable as UTF-8 (an unpaired surrogate in a Windows folder name).
    return std::string();
  }
}

std::string FindWintunDll(const std::string& working_directory,
                          const std::string& program_directory) {
  std::vector<fs::path> candidates;
  // A folder name that does not convert takes only its own candidates out of the search.
  try {
    AddWorkingDirectoryCandidates(working_directory, candidates);
  } catch (const std::exception&) {
  }
  try {
    AddProgramDirectoryCandidates(program_directory, candidates);
  } catch (const std::exception&) {
  }
  for (const fs::path& candidate : candidates) {
    if (!IsRegularFile(candidate)) continue;
    try {
      return Utf8FromPath(candidate);
    } catch (const std::exception&) {
    }
  }
  return std::string();
}

bool IsWintunAdapterPresent(platform::NetworkAdapters& adapters) {
  return adapters.Exists(WintunHolder::kAdapterName);
}

bool IsWintunAdapterPresent() {
  return IsWintunAdapterPresent(platform::DefaultPlatform().adapters);
}

// Runs the holder's exit teardown when static objects are destroyed. The holder itself outlives
// it, so a static destructor that runs later and reaches the holder finds a valid, empty object.
class WintunHolder::ExitTeardown {
 public:
  explicit ExitTeardown(WintunHolder& holder) : holder_(holder) {}
  ExitTeardown(const ExitTeardown&) = delete;
  ExitTeardown& operator=(const ExitTeardown&) = delete;
  // No lock: a thread stopped while holding it must not hang the process's exit.
  ~ExitTeardown() { holder_.LetGo(); }

 private:
  WintunHolder& holder_;
};

WintunHolder& WintunHolder::Instance() {
  static WintunHolder* const holder = [] {
    platform::Platform& system = platform::DefaultPlatform();
    return new WintunHolder(system.wintun, system.paths, CurrentWorkingDirectory);
  }();
  static const ExitTeardown teardown(*holder);
  return *holder;
}

WintunHolder::WintunHolder(platform::WintunLoader& loader, platform::Paths& paths,
                           WorkingDirectory working_directory)
    : loader_(loader), paths_(paths), working_directory_(std::move(working_directory)) {}

WintunHolder::~WintunHolder() { LetGo(); }

void WintunHolder::LetGo() noexcept {
  if (adapter_ != nullptr && exports_resolved_) module_->CloseAdapter(adapter_);
  adapter_ = nullptr;
  exports_resolved_ = false;
  module_.reset();
}

bool WintunHolder::EnsurePersistentAdapter() {
  try {
    std::lock_guard lock(mutex_);
    if (adapter_ != nullptr) return true;
    if (!LoadWintun()) return false;
    platform::WintunCallResult result = module_->OpenAdapter(kAdapterName);
    if (result.adapter == nullptr) result = module_->CreateAdapter(kAdapterName, kTunnelType);
    if (result.adapter == nullptr) {
      TunnelLog("WintunHolder: could not create/open Corvane adapter: " +
                std::to_string(result.system_error));
      return false;
    }
    adapter_ = result.adapter;
    TunnelLog("WintunHolder: persistent Corvane adapter ready");
    return true;
  } catch (const std::exception&) {
    // Nothing past storing the adapter can throw, so a throw means it is not held.
    return false;
  }
}

void WintunHolder::ReleaseForVpnSession() {
  try {
    std::lock_guard lock(mutex_);
    if (adapter_ != nullptr && exports_resolved_) {
      module_->CloseAdapter(adapter_);
      adapter_ = nullptr;
    }
    TunnelLog("WintunHolder: released adapter for VPN session");
  } catch (const std::exception&) {
  }
}

bool WintunHolder::LoadWintun() {
  if (module_ != nullptr) return exports_resolved_;
  const std::string path = FindWintunDll(working_directory_ ? working_directory_() : std::string(),
                                         paths_.ExecutableDirectory());
  if (path.empty()) {
    TunnelLog("WintunHolder: wintun.dll not found");
    return false;
  }
  platform::WintunLoadResult loaded = loader_.Load(path);
  if (loaded.module == nullptr) {
    // Nothing is kept, so the next Ensure searches and loads again.
    TunnelLog("WintunHolder: LoadLibrary failed: " + std::to_string(loaded.system_error));
    return false;
  }
  module_ = std::move(loaded.module);
  exports_resolved_ = module_->ResolveExports();
  if (!exports_resolved_) {
    TunnelLog("WintunHolder: missing Wintun exports");
    UnloadWintun();
    return false;
  }
  TunnelLog("WintunHolder: loaded " + path);
  return true;
}

void WintunHolder::UnloadWintun() {
  exports_resolved_ = false;
  module_.reset();
}

}  // namespace corvane
