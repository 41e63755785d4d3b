/*
 * Builds the text of host and subnet route commands in the system route tool's syntax. Arguments
 * are joined in as given, so callers pass only checked dotted-quad addresses and masks.
 */
#include "corvane/engine/tun/network_commands.h"

namespace corvane::tun {

std::string DeleteHostRouteCommand(const std::string& address) { return "route DELETE " + address; }

std::string AddHostRouteCommand(const std::string& address, const std::string& gateway) {
  return "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1";
}

std::string AddSubnetRouteCommand(const std::string& address, const std::string& mask,
                                  const std::string& gateway) {
  return "route ADD " + address + " MASK " + mask + " " + gateway + " METRIC 1";
}

}  // namespace corvane::tun
