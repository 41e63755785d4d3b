/*
 * Reports every Wintun load as failed, with ENOSYS and no handle.
 */
#include "wintun_loader.h"

#include <cerrno>

namespace corvane::platform::posix {

WintunLoadResult UnavailableWintunLoader::Load(const std::string&) {
  return WintunLoadResult{nullptr, ENOSYS};
}

}  // namespace corvane::platform::posix
