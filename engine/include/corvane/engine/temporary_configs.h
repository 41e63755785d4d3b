#pragma once

#include <string>
#include <string_view>

#include "corvane/platform/files.h"

namespace corvane {

// The folders, inside the temporary folder, that the sessions write their configurations in.
inline constexpr std::string_view kTunConfigFolder = "skiffline_vpn";
inline constexpr std::string_view kProxyConfigFolder = "skiffline";

// Whether `path` (UTF-8) can name one of our temporary configurations: well-formed UTF-8 without
// control characters, absolute, no "." or ".." steps, and a name of the TUN session's pattern in
// a folder named kTunConfigFolder or of the proxy session's in one named kProxyConfigFolder. A
// journal on the disk names files to delete: nothing else may pass.
bool IsTemporaryConfigPath(std::string_view path);

// Whether `path` passes the check above and its folder is the very folder of that name inside
// `temp_directory` (the same folder by identity, however either path spells it).
bool IsTemporaryConfigIn(platform::FileSystem& files, std::string_view path,
                         const std::string& temp_directory);

}  // namespace corvane
