#pragma once

#include <optional>
#include <string>
#include <string_view>

// Xray serves its API on the address in the "listen" member of the "api" object; the v2ray core
// under the front ignores that member and serves the API only through an inbound routed to it.
namespace corvane::xray_front {

// For a configuration (valid JSON, comments blanked) whose "api" object has a "tag" and a
// "listen" address HOST:PORT: the configuration with a dokodemo-door inbound on that address,
// tagged with the API's tag, first among the inbounds, and a rule routing that inbound to the
// API first among the routing rules. Nothing (the text is right as it is) when the API has no
// such address, or an inbound with its tag exists already.
std::optional<std::string> WithApiInbound(std::string_view config);

}  // namespace corvane::xray_front
