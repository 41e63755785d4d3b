/*
 * Looks for the xray core executable and its data files. An ordered list of candidate paths is
 * built under the working directory, its parent, the roaming app-data folder, the program-files
 * folder and the program directory, including its flutter_assets subfolders. FindXrayExecutable
 * returns the first candidate that is a regular file. FindXrayAssets returns the first folder
 * holding the GeoIP file, starting with the core's own folder. The roots come from
 * ProcessProxySearchRoots, and folders the platform reports as empty are left out.
 */
#include "corvane/engine/proxy/proxy_executables.h"

#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "corvane/engine/diagnostics.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/engine/xray_core.h"
#include "corvane/platform/paths.h"
#include "corvane/platform/platform.h"

namespace corvane::proxy {
namespace {

using tun::FolderOf;
using tun::JoinPath;

// Joins each name in turn, so Below(w, {"windows", "xray"}) gives w/windows/xray.
std::string Below(std::string base, std::initializer_list<const char*> names) {
  for (const char* name : names) base = JoinPath(base, name);
  return base;
}

// An empty folder means the platform could not name it. It becomes nullopt, so no candidates are
// built under it.
std::optional<std::string> Known(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace

ProxySearchRoots ProcessProxySearchRoots() {
  platform::Paths& paths = platform::DefaultPlatform().paths;
  return ProxySearchRoots{tun::ProcessSearchRoots(), Known(paths.RoamingAppDataDirectory()),
                          Known(paths.ProgramFilesDirectory())};
}

// Order decides which executable wins: working directory, then its parent, then app data, then
// program files, then the program directory and its asset folders. Roots that are absent add no
// entries.
std::vector<std::string> XrayExecutableCandidates(const ProxySearchRoots& roots) {
  const std::string file = platform::ExecutableFileName("xray");
  const std::string& w = roots.process.working_directory;
  const std::string parent = FolderOf(w);
  std::vector<std::string> candidates;
  candidates.push_back(JoinPath(w, file));
  candidates.push_back(JoinPath(Below(w, {"xray"}), file));
  candidates.push_back(JoinPath(Below(w, {"windows", "xray"}), file));
  candidates.push_back(JoinPath(Below(w, {"example", "windows", "xray"}), file));
  candidates.push_back(JoinPath(parent, file));
  candidates.push_back(JoinPath(Below(parent, {"xray"}), file));
  candidates.push_back(JoinPath(Below(parent, {"windows", "xray"}), file));
  if (roots.roaming_app_data) {
    candidates.push_back(JoinPath(Below(*roots.roaming_app_data, {"skiffline"}), file));
  }
  if (roots.program_files) {
    candidates.push_back(JoinPath(Below(*roots.program_files, {"Xray"}), file));
  }
  if (roots.process.program_directory) {
    const std::string& d = *roots.process.program_directory;
    const std::string assets = Below(d, {"data", "flutter_assets"});
    candidates.push_back(JoinPath(d, file));
    candidates.push_back(JoinPath(Below(d, {"xray"}), file));
    candidates.push_back(JoinPath(assets, file));
    candidates.push_back(JoinPath(Below(assets, {"xray"}), file));
    candidates.push_back(JoinPath(Below(assets, {"assets"}), file));
    candidates.push_back(JoinPath(Below(assets, {"assets", "xray"}), file));
    candidates.push_back(JoinPath(Below(assets, {"windows", "xray"}), file));
    candidates.push_back(JoinPath(Below(assets, {"windows", "runner", "xray"}), file));
    candidates.push_back(JoinPath(Below(d, {"windows", "xray"}), file));
  }
  return candidates;
}

std::optional<std::string> FindXrayExecutable(const ProxySearchRoots& roots) {
  for (const std::string& candidate : XrayExecutableCandidates(roots)) {
    // A place that cannot be examined counts as empty, so the search never stops halfway.
    std::error_code error;
    if (std::filesystem::is_regular_file(PathFromUtf8(candidate), error)) {
      Diagnostic("Found Xray executable: " + tun::QuotedPath(candidate));
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FindXrayAssets(const std::string& xray_path,
                                          const ProxySearchRoots& roots) {
  // The core's own folder is tried first, then the working directory, then the asset folders under
  // the program directory.
  std::vector<std::string> folders = {FolderOf(xray_path), roots.process.working_directory};
  if (roots.process.program_directory) {
    const std::string assets = Below(*roots.process.program_directory, {"data", "flutter_assets"});
    folders.push_back(assets);
    folders.push_back(Below(assets, {"assets"}));
    folders.push_back(Below(assets, {"xray"}));
    folders.push_back(Below(assets, {"assets", "xray"}));
    folders.push_back(Below(assets, {"windows", "xray"}));
  }
  for (const std::string& folder : folders) {
    // Failing checks leave the error code set and count as "not there", so the loop simply moves
    // on to the next folder.
    std::error_code error;
    if (std::filesystem::exists(PathFromUtf8(JoinPath(folder, std::string(xray::kGeoIpFileName))),
                                error))
      return folder;
  }
  return std::nullopt;
}

// std::filesystem::path equality is lexical. Links are not resolved, and "a/./b" does not equal
// "a/b".
bool SameFolder(const std::string& a, const std::string& b) {
  return PathFromUtf8(a) == PathFromUtf8(b);
}

}  // namespace corvane::proxy
