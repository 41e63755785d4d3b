#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/command_runner.h"
#include "corvane/platform/routes.h"
#include "corvane/platform/sockets.h"

namespace corvane {

// True when the whole text has the dotted-quad shape (1 to 3 digits, four times). Octet ranges
// are not checked: 999.1.1.1 counts.
bool IsIPv4Literal(std::string_view text);

// The host unchanged when it is an IPv4 literal, else the first IPv4 address it resolves to;
// empty when there is none.
std::string ResolveToIPv4(platform::Sockets& sockets, std::string_view host);
std::string ResolveToIPv4(std::string_view host);

// Gateway of the 0.0.0.0/0 route with the lowest metric (the first of equals), skipping
// on-link default routes; empty when there is none.
std::string PickDefaultGateway(const std::vector<platform::Ipv4Route>& routes);

// The first IPv4 default gateway that ipconfig's English output names; empty when none.
std::string ParseIpconfigDefaultGateway(std::string_view ipconfig_output);

// The IPv4 default gateway: from the routing table, which does not depend on the system's
// language; only when that yields nothing, from ipconfig's output.
std::string GetDefaultGateway(platform::RouteTable& routes, platform::CommandRunner& tools);
std::string GetDefaultGateway();

}  // namespace corvane
