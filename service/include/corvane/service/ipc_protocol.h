#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/ipc_transport.h"
#include "corvane/platform/service_manager.h"

// What the plugin and the tunnel service agree on over the pipe: one request and one reply per
// connection, each a block prefixed with its 32-bit little-endian length.
namespace corvane::ipc {

enum class Command : std::uint32_t { ping = 1, start = 2, stop = 3, status = 4 };

// "ping", "start", "stop", "status", or "unknown" for any other code.
std::string_view CommandLogName(std::uint32_t code);

struct StatusPayload {
  bool running = false;
  bool tunnel = false;
  std::int64_t up = 0;
  std::int64_t down = 0;
  // The local SOCKS port of a running proxy-mode session, so that the client can point its own
  // user's proxy setting at it; 0 when the reply names none.
  std::uint16_t socks_port = 0;
};

// A block longer than this is refused without reading it (exactly this long is accepted).
inline constexpr std::uint32_t kMaxBlockLength = 16'777'216;

enum class BlockStatus { kOk, kEnd, kTooLong, kTimeout, kError };

// Exactly buffer.size() bytes, looping over short reads.
BlockStatus ReadExact(platform::IpcConnection& connection, char* buffer, std::size_t size,
                      platform::Deadline deadline);
BlockStatus WriteAll(platform::IpcConnection& connection, std::string_view data,
                     platform::Deadline deadline);

std::uint32_t DecodeLength(const char (&bytes)[4]);
std::string EncodeLength(std::uint32_t length);

// A length-prefixed block.
BlockStatus ReadBlock(platform::IpcConnection& connection, std::string& block,
                      platform::Deadline deadline);
BlockStatus WriteBlock(platform::IpcConnection& connection, std::string_view block,
                       platform::Deadline deadline);

// The bytes of a whole request: command, payload length, payload.
std::string EncodeRequest(std::uint32_t command, std::string_view payload);

// Mode character ("1" proxy-only, "0" TUN), a line feed, then the configuration.
std::string EncodeStartPayload(bool proxy_only, std::string_view configuration);

struct StartRequest {
  bool proxy_only = false;
  std::string configuration;
};
// nullopt for an empty payload (no configuration at all).
std::optional<StartRequest> DecodeStartPayload(std::string_view payload);

// "OK running=R tunnel=T up=U down=D", then " socks=PORT" when the status carries a port.
std::string BuildStatusText(const StatusPayload& status);

enum class ReplyKind { kOk, kRejected, kFailed };
struct ClassifiedReply {
  ReplyKind kind = ReplyKind::kFailed;
  std::string message;  // the server's message after "ERR:", with kRejected
};
// How ping, start and stop replies read.
ClassifiedReply ClassifyReply(std::string_view reply);

// A status reply. False, with `error` set, for a rejection, a reply without the "OK" prefix
// (the whole reply is the error), a counter that is not a 64-bit decimal number or a SOCKS
// port that is not a decimal number from 1 to 65535.
bool ParseStatusResponse(std::string_view reply, StatusPayload& status, std::string& error);

// One request and its reply, as a client makes them.
struct Exchange {
  enum class Outcome {
    kReplied,
    kConnectFailed,
    kConnectTimedOut,
    // The endpoint was not there and no server was on its way to it.
    kServerAbsent,
    kWriteFailed,
    kReadFailed,
  };
  Outcome outcome = Outcome::kConnectFailed;
  std::string reply;
  std::uint32_t system_error = 0;
};
Exchange ExchangeRequest(platform::IpcTransport& transport, const std::string& endpoint,
                         std::uint32_t command, std::string_view payload,
                         std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds io_timeout,
                         const platform::ServerMayAppear& server_may_appear = {});

// Whether the service `service_name` may serve the pipe: its service manager reports it starting
// or running. A stopped service has no pipe, and none comes until somebody starts it.
bool ServiceMayServe(platform::ServiceManager& services, const std::string& service_name);

}  // namespace corvane::ipc
