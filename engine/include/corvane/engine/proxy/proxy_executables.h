#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane/engine/tun/tun_executables.h"

namespace corvane::proxy {

// Where the proxy session looks for the core and its data files. Paths are UTF-8.
struct ProxySearchRoots {
  tun::SearchRoots process;  // working directory and the running program's folder
  std::optional<std::string> roaming_app_data;
  std::optional<std::string> program_files;
};

// The roots of the running process.
ProxySearchRoots ProcessProxySearchRoots();

// The eighteen places the core may be, in the order they are tried: below the working
// directory, its parent, the roaming application data, the program files and the running
// program's folder (with the Flutter asset layouts).
std::vector<std::string> XrayExecutableCandidates(const ProxySearchRoots& roots);

// The first candidate that is a regular file; reported on standard error when found.
std::optional<std::string> FindXrayExecutable(const ProxySearchRoots& roots);

// The first of seven folders holding something named geoip.dat: the core's own folder, the
// working directory, then the Flutter asset folders below the running program's folder.
std::optional<std::string> FindXrayAssets(const std::string& xray_path,
                                          const ProxySearchRoots& roots);

// Whether two paths name the same folder, compared element by element.
bool SameFolder(const std::string& a, const std::string& b);

}  // namespace corvane::proxy
