#pragma once

#include <string>

namespace corvane::tun {

// The netsh and route command lines of a TUN session, in the one form both the session and the
// replay of an unclean exit's undo use. Every address handed to a builder is a dotted quad that
// the caller has checked; masks come from MaskForPrefix.

inline constexpr const char* kEnableAdapterCommand =
    "netsh interface set interface name=\"Corvane\" admin=ENABLED";
inline constexpr const char* kSetAddressCommand =
    "netsh interface ip set address name=\"Corvane\" source=static addr=10.0.85.2 "
    "mask=255.255.255.0 gateway=none";
inline constexpr const char* kAddDefaultRouteCommand =
    "netsh interface ip add route 0.0.0.0/0 \"Corvane\" 10.0.85.1 metric=1";
// The adapter has no IPv6 address, so IPv6 traffic sent to it goes nowhere and applications
// fall back to IPv4, which the tunnel carries, instead of leaving beside it. netsh keeps a route
// across reboots unless told otherwise; this one must not outlive the session, or after a crash
// and a restart IPv6 would still be sent to an adapter nobody serves until the undo is replayed.
inline constexpr const char* kAddIpv6DefaultRouteCommand =
    "netsh interface ipv6 add route ::/0 \"Corvane\" metric=1 store=active";
inline constexpr const char* kSetPrimaryDnsCommand =
    "netsh interface ipv4 set dns name=\"Corvane\" static 8.8.8.8 primary validate=no";
inline constexpr const char* kAddSecondaryDnsCommand =
    "netsh interface ipv4 add dns name=\"Corvane\" 1.1.1.1 index=2 validate=no";
inline constexpr const char* kDeleteDefaultRouteCommand =
    "netsh interface ip delete route 0.0.0.0/0 \"Corvane\"";
// From the store the route was added to.
inline constexpr const char* kDeleteIpv6DefaultRouteCommand =
    "netsh interface ipv6 delete route ::/0 \"Corvane\" store=active";
inline constexpr const char* kDeleteDnsServersCommand =
    "netsh interface ipv4 delete dns name=\"Corvane\" all";

// The two public resolvers that stay on the physical gateway.
inline constexpr const char* kPrimaryDnsServer = "8.8.8.8";
inline constexpr const char* kSecondaryDnsServer = "1.1.1.1";

std::string DeleteHostRouteCommand(const std::string& address);
std::string AddHostRouteCommand(const std::string& address, const std::string& gateway);
std::string AddSubnetRouteCommand(const std::string& address, const std::string& mask,
                                  const std::string& gateway);

}  // namespace corvane::tun
