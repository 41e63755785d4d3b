/*
 * Builds the server and client configurations as JSON text around one UUID and the chosen ports.
 * The client's proxy outbound points at the server's port with the client's UUID. The server
 * accepts it only when both configurations were built with the same port and the same UUID.
 */
#include "local_server.h"

#include <array>
#include <cstdio>
#include <random>

namespace corvane::main_job {

std::string RandomUuid() {
  std::random_device source;
  std::array<unsigned, 16> bytes{};
  // Each of the 16 values keeps only the low 8 bits of one random_device draw.
  for (unsigned& byte : bytes) byte = source() & 0xFFu;
  bytes[6] = (bytes[6] & 0x0Fu) | 0x40u;  // version 4
  bytes[8] = (bytes[8] & 0x3Fu) | 0x80u;  // RFC 4122 variant
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    char pair[3];
    // %02x keeps the leading zero, so a byte of 5 becomes "05" and every byte adds exactly two
    // characters.
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

std::string ServerConfig(std::uint16_t server_port, const std::string& uuid) {
  // The port and uuid are spliced into the raw string without escaping; a uuid from RandomUuid
  // holds only hex digits and dashes.
  return R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": )" +
         std::to_string(server_port) + R"(, "protocol": "vless",
                "settings": {"clients": [{"id": ")" +
         uuid + R"("}], "decryption": "none"}}],
  "outbounds": [{"protocol": "freedom"}]
}
)";
}

std::string ClientConfig(std::uint16_t socks_port, std::uint16_t server_port,
                         const std::string& uuid) {
  return R"({
  "corvaneMeta": {"panelHost": "panel.invalid", "bypassSubnets": ["10.0.0.0/8"]},
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": )" +
         std::to_string(socks_port) + R"(, "protocol": "socks",
                "settings": {"auth": "noauth", "udp": true}}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
         std::to_string(server_port) + R"(,
                             "users": [{"id": ")" +
         uuid + R"(", "encryption": "none"}]}]}},
    {"tag": "direct", "protocol": "freedom"}
  ]
}
)";
}

}  // namespace corvane::main_job
