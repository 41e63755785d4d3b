#pragma once

#include <string>

#include "corvane/platform/files.h"

namespace corvane {

// The user's (or the service account's) temporary folder as UTF-8; empty when the system names
// none.
std::string TemporaryDirectory();

// Where the tunnel service's sessions keep their temporary configurations: its own data folder,
// made and guarded as its journals' folder is. The machine's temporary folder will not do: any
// user can create our folder there first and keep it open, so that it can neither be used nor
// moved aside, and every session would fail for everyone. Empty when `service_data` is empty or
// cannot be made safe.
std::string ServiceTemporaryDirectory(platform::FileSystem& files, const std::string& service_data);

// Where this process's sessions keep their temporary configurations: the service's data folder
// in the tunnel service, the user's temporary folder otherwise. Asked at each session's start:
// a folder that could not be made safe at one start may be at the next.
std::string SessionTemporaryDirectory();

}  // namespace corvane
