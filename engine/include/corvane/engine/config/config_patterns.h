#pragma once

#include "corvane/engine/config/text_pattern.h"

// The searches the configuration code makes, each written out next to the regular expression
// whose first match and group 1 it reproduces.
namespace corvane::config::patterns {

// "panelHost"\s*:\s*"([^"]+)"   (letter case ignored)
const TextPattern& PanelHost();
// "bypassSubnets"\s*:\s*\[([^\]]*)\]   (letter case ignored)
const TextPattern& BypassList();
// "([^"]+)"
const TextPattern& ListItem();
// "listen"\s*:\s*"\[::1\]"
const TextPattern& Ipv6LoopbackListen();

// Server address candidates, in the order they are tried:
// "outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)"
// "protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
// "vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
// "servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
// "protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)"
const TextPattern& ServerAddress(int order);
inline constexpr int kServerAddressPatterns = 5;

// "tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+)
const TextPattern& TunTaggedSocksPort();
// "protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+)
const TextPattern& TunSocksProtocolPort();
// "port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks"
const TextPattern& TunReverseSocksPort();

// "tag"\s*:\s*"(?:in_proxy|socks-in|socks)"
const TextPattern& TunSocksTag();
// "tag"\s*:\s*"in_proxy"
const TextPattern& ProxySocksTag();
// "protocol"\s*:\s*"socks"
const TextPattern& SocksProtocol();

// "tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+)
const TextPattern& ProxyTaggedPort();
// "protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+)
const TextPattern& ProxySocksProtocolPort();
// "inbounds"[\s\S]*?"port"\s*:\s*(\d+)
const TextPattern& ProxyInboundsPort();

// "port"\s*:\s*(\d+)
const TextPattern& PortMember();
// 127\.0\.0\.1\s*:\s*(\d+)
const TextPattern& LoopbackPort();
// "api"\s*:\s*
const TextPattern& ApiKey();
// "log"\s*:\s*\{
const TextPattern& LogObject();
// "api"\s*:\s*\{([\s\S]*?)\}   (letter case ignored)
const TextPattern& ApiBody();
// "listen"\s*:\s*"([^"]+)"
const TextPattern& ListenValue();
// "address"\s*:\s*"([^"]+)"
const TextPattern& AddressValue();

}  // namespace corvane::config::patterns
