#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/files.h"

namespace corvane {

struct SecuredFolder {
  platform::GuardedFolder result;
  // Where a folder that was refused (a link, a junction, another account's) was moved, so that a
  // fresh one could take its name; empty when nothing was moved.
  std::string moved_to;
};

// Makes `path` a folder only this process's account can change. A refused folder is neither
// used nor followed: it is renamed out of the way (where this account may rename it) and a new
// one made in its place; otherwise it stays refused.
SecuredFolder SecureFolder(platform::FileSystem& files, const std::string& path,
                           platform::FolderSharing sharing);

// The folder `name` in `temp_directory` for temporary configurations, which hold the user's
// server credentials: secured as above, so no one else can read, swap or link them. Each time,
// the files a process that died left in it are removed: those whose names `is_leftover` accepts
// and that were last written longer ago than any session takes to start (ten minutes), and
// nothing else; a younger one may be another process's session that is starting. Nothing when
// the folder is refused or cannot be made; the reason is reported as a diagnostic.
std::optional<std::string> PrepareTemporaryConfigFolder(
    platform::FileSystem& files, const std::string& temp_directory, const std::string& name,
    const std::function<bool(std::string_view)>& is_leftover);

// "vpn_config_" digits ".json": the TUN session's temporary configurations.
bool IsTunConfigName(std::string_view name);
// "xray_config_" digits, optionally "_" digits, ".json", and the staging names
// ".xray_config_" digits "_" digits ".part": the proxy session's and the delay checks'.
bool IsProxyConfigName(std::string_view name);

}  // namespace corvane
