#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Everything the system hands to the Xray core and relies on of it, in one place. The core is
// a separate program; whatever stands in its place must accept these command lines and give
// these results.
namespace corvane::xray {

inline constexpr std::string_view kExecutableName = "xray.exe";
inline constexpr std::string_view kGeoIpFileName = "geoip.dat";
inline constexpr std::string_view kGeoSiteFileName = "geosite.dat";

// Proxy-mode launches point the core at the folder holding geoip.dat through this variable.
inline constexpr std::string_view kAssetLocationVariable = "XRAY_LOCATION_ASSET";

// The API listener injected into TUN-mode configurations, and the default proxy-mode one.
inline constexpr std::string_view kTunApiServer = "127.0.0.1:10086";
inline constexpr std::string_view kProxyApiDefaultAddress = "127.0.0.1:10085";
inline constexpr std::uint16_t kProxyApiDefaultPort = 10085;

// Cumulative byte counters of the outbound tagged "proxy" (TUN-mode statistics).
inline constexpr std::string_view kProxyUplinkCounter = "outbound>>>proxy>>>traffic>>>uplink";
inline constexpr std::string_view kProxyDownlinkCounter = "outbound>>>proxy>>>traffic>>>downlink";

// Outbound tags the user's configuration must supply.
inline constexpr std::string_view kDirectOutboundTag = "direct";
inline constexpr std::string_view kProxyOutboundTag = "proxy";

// Exit code 0 means the configuration is valid; any other code means invalid.
std::string ValidationCommandLine(std::string_view core_path, std::string_view config_path);

// Runs until terminated, serving the configuration's SOCKS inbound and API listener.
std::string SessionCommandLine(std::string_view core_path, std::string_view config_path);

// The core's path in quotes, a blank, then `arguments` as given.
std::string OneShotCommandLine(std::string_view core_path, std::string_view arguments);

// Prints a JSON text whose "stat" array holds objects with "name" and "value".
std::string TunStatsQueryArguments();

// Prints one member per line ("name" lines, "value" lines); lists every counter, resets none.
std::string ProxyStatsQueryArguments(std::string_view host, int port);

// Through the API client: the first printed line is the version text.
inline constexpr std::string_view kApiVersionArguments = "version";

// The output contains "Xray", white space and a dotted three-part version number.
std::string VersionCommandLine(std::string_view core_path);

}  // namespace corvane::xray
