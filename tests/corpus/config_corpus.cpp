/*
 * Supplies configuration text for tests: a fixed set of six client configurations, and a generator
 * that grows one configuration to a requested size. RealisticConfigs returns a reference to a
 * function-local static, so every caller shares the same strings, built on the first call.
 * LargeConfig builds a fresh string on each call: it pads two string values in proportion to the
 * target, then appends routing rules until the text is close to it, and closes the document.
 */
#include "config_corpus.h"

namespace corvane::testing {

const std::vector<std::string>& RealisticConfigs() {
  // Built once, on the first call; C++ makes that first construction thread-safe, and the returned
  // reference stays valid until the program ends. The fourth entry is made of ordinary literals
  // with CRLF line ends and a trailing line end, and the third sits on one line with no
  // whitespace, unlike the indented raw strings.
  static const std::vector<std::string> configs = {
      R"({
  "log": {"loglevel": "warning"},
  "corvaneMeta": {"panelHost": "panel.example.net", "bypassSubnets": ["10.0.0.0/8", "192.168.1.5"]},
  "inbounds": [
    {"port": 10808, "listen": "127.0.0.1", "protocol": "socks", "tag": "socks-in", "settings": {"udp": true}},
    {"port": 10809, "listen": "127.0.0.1", "protocol": "http", "tag": "http-in"}
  ],
  "outbounds": [
    {"protocol": "vless", "tag": "proxy", "settings": {"vnext": [{"address": "203.0.113.10", "port": 443,
      "users": [{"id": "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", "flow": "xtls-rprx-vision", "encryption": "none"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality", "realitySettings": {"serverName": "www.example.com",
      "fingerprint": "chrome", "publicKey": "k3y", "shortId": "6ba85179e30d4fc2"}}},
    {"protocol": "freedom", "tag": "direct"},
    {"protocol": "blackhole", "tag": "block"}
  ],
  "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]}
})",
      R"({
  "inbounds": [{"tag": "in_proxy", "port": 2080, "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vmess", "settings": {"vnext": [{"address": "vm.example.org", "port": 8443,
      "users": [{"id": "b831381d-6324-4d53-ad4f-8cda48b30811", "alterId": 0, "security": "auto"}]}]},
     "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/ray", "headers": {"Host": "vm.example.org"}},
      "tlsSettings": {"serverName": "vm.example.org", "allowInsecure": false}}},
    {"tag": "direct", "protocol": "freedom"}
  ],
  "dns": {"servers": ["1.1.1.1", "8.8.8.8"]}
})",
      R"({"inbounds":[{"port":1080,"protocol":"socks","settings":{"udp":true}}],"outbounds":[{"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":"[2001:db8::7]:443","password":"secret"}]},"streamSettings":{"security":"tls"}},{"protocol":"freedom","tag":"direct"}]})",
      "{\r\n  \"inbounds\": [{\"listen\": \"[::1]\", \"port\": 1081, \"protocol\": \"socks\"}],\r\n"
      "  \"outbounds\": [{\"protocol\": \"shadowsocks\", \"tag\": \"proxy\", \"settings\": "
      "{\"servers\": [{\"address\": "
      "\"ss.example.com\", \"port\": 8388, \"method\": \"chacha20-ietf-poly1305\", \"password\": "
      "\"p\"}]}},\r\n"
      "    {\"protocol\": \"freedom\", \"tag\": \"direct\"}]\r\n}\r\n",
      R"({
  "inbounds": [{"port": 10808, "protocol": "socks", "tag": "socks"}],
  "outbounds": [{"protocol": "hysteria", "tag": "proxy", "settings": {"version": 2, "address": "hy.example.net", "port": 443}},
                {"protocol": "freedom", "tag": "direct"}]
})",
      R"({
  "corvaneMeta": {"panelHost": "198.51.100.20"},
  "dns": {"servers": [{"address": "https://1.1.1.1/dns-query"}, "localhost"]},
  "inbounds": [{"port": 10808, "protocol": "socks", "tag": "socks-in"}],
  "outbounds": [{"protocol": "wireguard", "tag": "proxy", "settings": {"secretKey": "s",
     "address": ["172.16.0.2/32"], "peers": [{"publicKey": "p", "endpoint": "162.159.192.1:2408"}]}},
    {"protocol": "freedom", "tag": "direct"}]
})",
  };
  return configs;
}

// For a small target the fixed text alone is longer than `bytes`, so the result exceeds it. For a
// large target it ends somewhat below it.
std::string LargeConfig(std::size_t bytes) {
  // Long strings sit between the keys the searches look for, and the routing lists carry
  // thousands of domains, as blocklists do.
  std::string config = "{\n  \"log\": {\"loglevel\": \"warning\", \"access\": \"";
  // Padding is bytes/8 plus bytes/16. For a 1,048,576-byte target that is 131,072 'a' and 65,536
  // 'n'.
  config += std::string(bytes / 8, 'a');
  config += "\"},\n  \"inbounds\": [{\"tag\": \"socks-in\", \"protocol\": \"socks\", \"note\": \"";
  config += std::string(bytes / 16, 'n');
  config +=
      "\", \"port\": 10808}],\n  \"outbounds\": [{\"protocol\": \"vless\", \"tag\": \"proxy\", "
      "\"settings\": "
      "{\"vnext\": [{\"address\": \"203.0.113.50\", \"port\": 443}]}}, {\"protocol\": \"freedom\", "
      "\"tag\": "
      "\"direct\"}],\n  \"routing\": {\"domainStrategy\": \"AsIs\", \"rules\": [\n";
  // Numbers the rules, so each domain "site<rule>-<i>.example" is distinct.
  std::size_t rule = 0;
  // The 200-byte margin leaves room for closing the current list and adding the final rule without
  // passing `bytes`.
  while (config.size() + 200 < bytes) {
    config += "    {\"type\": \"field\", \"outboundTag\": \"direct\", \"domain\": [";
    // The inner check can stop a rule partway, so the last rule may hold fewer than 50 domains.
    for (int i = 0; i < 50 && config.size() + 200 < bytes; ++i) {
      config += "\"domain:site" + std::to_string(rule) + "-" + std::to_string(i) + ".example\", ";
    }
    // Each generated domain ends in ", ", so this fixed last element keeps the list valid JSON,
    // and no list is ever empty.
    config += "\"x.example\"]},\n";
    ++rule;
  }
  config +=
      "    {\"type\": \"field\", \"network\": \"tcp,udp\", \"outboundTag\": \"proxy\"}\n  ]}\n}\n";
  return config;
}

}  // namespace corvane::testing
