/*
 * Run returns ENOSYS without ever calling the given service function.
 */
#include "service_host.h"

#include <cerrno>

namespace corvane::platform::posix {

std::uint32_t NoServiceManager::Run(const std::string&, std::function<void(ServiceControl&)>) {
  return ENOSYS;
}

}  // namespace corvane::platform::posix
