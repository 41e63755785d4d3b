/*
 * Frames the messages between the tunnel service and its clients over an IPC connection, and makes
 * a client's round trip. Lengths and command codes travel as 4-byte little-endian numbers. A
 * request is a command code, then a length-prefixed payload, and a reply is one length-prefixed
 * block. ReadExact and WriteAll repeat partial reads and writes until the whole range is moved or
 * the connection ends, times out or fails, and every block call builds on them. Status replies are
 * plain "OK key=value" text, built by BuildStatusText and read back by ParseStatusResponse.
 */
#include "corvane/service/ipc_protocol.h"

#include <charconv>
#include <new>

namespace corvane::ipc {

using platform::IoResult;

// Codes outside the enum still get a printable name, so a log line can name any command a client
// sends.
std::string_view CommandLogName(std::uint32_t code) {
  switch (code) {
    case static_cast<std::uint32_t>(Command::ping):
      return "ping";
    case static_cast<std::uint32_t>(Command::start):
      return "start";
    case static_cast<std::uint32_t>(Command::stop):
      return "stop";
    case static_cast<std::uint32_t>(Command::status):
      return "status";
    default:
      return "unknown";
  }
}

// A size of 0 returns kOk without reading. Any end, timeout or error stops at once, and the bytes
// already in the buffer are then incomplete.
BlockStatus ReadExact(platform::IpcConnection& connection, char* buffer, std::size_t size,
                      platform::Deadline deadline) {
  std::size_t done = 0;
  while (done < size) {
    const IoResult read = connection.Read(std::span<char>(buffer + done, size - done), deadline);
    switch (read.status) {
      case IoResult::Status::kDone:
        done += read.bytes;
        break;
      case IoResult::Status::kEnd:
        return BlockStatus::kEnd;
      case IoResult::Status::kTimeout:
        return BlockStatus::kTimeout;
      case IoResult::Status::kError:
        return BlockStatus::kError;
    }
  }
  return BlockStatus::kOk;
}

// Each write is offered whatever is still unsent, and the view is advanced by the bytes the
// connection took.
BlockStatus WriteAll(platform::IpcConnection& connection, std::string_view data,
                     platform::Deadline deadline) {
  while (!data.empty()) {
    const IoResult written =
        connection.Write(std::span<const char>(data.data(), data.size()), deadline);
    switch (written.status) {
      case IoResult::Status::kDone:
        data.remove_prefix(written.bytes);
        break;
      case IoResult::Status::kEnd:
        return BlockStatus::kEnd;
      case IoResult::Status::kTimeout:
        return BlockStatus::kTimeout;
      case IoResult::Status::kError:
        return BlockStatus::kError;
    }
  }
  return BlockStatus::kOk;
}

// bytes[0] is the least significant byte: {0x10, 0x00, 0x00, 0x00} decodes to 16.
std::uint32_t DecodeLength(const char (&bytes)[4]) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The inverse of DecodeLength: 258 encodes to {0x02, 0x01, 0x00, 0x00}.
std::string EncodeLength(std::uint32_t length) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

BlockStatus ReadBlock(platform::IpcConnection& connection, std::string& block,
                      platform::Deadline deadline) {
  char prefix[4];
  const BlockStatus header = ReadExact(connection, prefix, sizeof prefix, deadline);
  if (header != BlockStatus::kOk) return header;
  const std::uint32_t length = DecodeLength(prefix);
  // The limit is checked before anything is allocated, so a stated length cannot make the reader
  // reserve more than kMaxBlockLength.
  if (length > kMaxBlockLength) return BlockStatus::kTooLong;
  try {
    block.assign(length, '\0');
  } catch (const std::bad_alloc&) {
    return BlockStatus::kError;
  }
  // A zero-length block succeeds with an empty string and reads nothing more.
  return ReadExact(connection, block.data(), length, deadline);
}

BlockStatus WriteBlock(platform::IpcConnection& connection, std::string_view block,
                       platform::Deadline deadline) {
  const BlockStatus header =
      WriteAll(connection, EncodeLength(static_cast<std::uint32_t>(block.size())), deadline);
  // An empty block is only its 4-byte prefix, which the reader turns back into an empty string.
  if (header != BlockStatus::kOk || block.empty()) return header;
  return WriteAll(connection, block, deadline);
}

// The command code uses the same 4-byte encoding as a length, so the server reads it with
// DecodeLength.
std::string EncodeRequest(std::uint32_t command, std::string_view payload) {
  std::string request = EncodeLength(command);
  request += EncodeLength(static_cast<std::uint32_t>(payload.size()));
  request.append(payload);
  return request;
}

std::string EncodeStartPayload(bool proxy_only, std::string_view configuration) {
  // The first byte carries the flag and the second is a separator, so DecodeStartPayload finds the
  // configuration at offset 2.
  std::string payload = proxy_only ? "1\n" : "0\n";
  payload.append(configuration);
  return payload;
}

std::optional<StartRequest> DecodeStartPayload(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  StartRequest request;
  // Any first byte other than '1' means false. "1" alone gives proxy_only with an empty
  // configuration, and so does "1\n".
  request.proxy_only = payload[0] == '1';
  if (payload.size() > 2) request.configuration.assign(payload.substr(2));
  return request;
}

std::string BuildStatusText(const StatusPayload& status) {
  // For example, running, no tunnel, up=5, down=7 and port 0 give "OK running=1 tunnel=0 up=5
  // down=7". The socks field is left out when the port is 0.
  return std::string("OK running=") + (status.running ? "1" : "0") +
         " tunnel=" + (status.tunnel ? "1" : "0") + " up=" + std::to_string(status.up) +
         " down=" + std::to_string(status.down) +
         (status.socks_port != 0 ? " socks=" + std::to_string(status.socks_port) : std::string());
}

ClassifiedReply ClassifyReply(std::string_view reply) {
  // "ERR:" is checked first, and its message is everything after the prefix. Any other reply
  // starting with "OK" counts as success, and the rest, the empty reply included, counts as
  // failed.
  if (reply.size() >= 4 && reply.substr(0, 4) == "ERR:") {
    return {ReplyKind::kRejected, std::string(reply.substr(4))};
  }
  if (reply.size() >= 2 && reply.substr(0, 2) == "OK") return {ReplyKind::kOk, {}};
  return {ReplyKind::kFailed, {}};
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A base-10 signed 64-bit number at the start of the text (a sign allowed; reading stops at the
// first non-digit). Nothing when there are no digits or the number does not fit.
std::optional<std::int64_t> LeadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  // from_chars takes a '-' but not a '+', so a single '+' is stepped over here.
  if (i < text.size() && text[i] == '+') ++i;
  std::int64_t value = 0;
  const char* begin = text.data() + i;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return value;
}

// A port as the server writes it: decimal digits only, 1 to 65535.
std::optional<std::uint16_t> PortNumber(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars accepts no blanks or sign here, and stop != end turns away trailing text such as
  // "8080x".
  if (ec != std::errc() || stop != end || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool ParseStatusResponse(std::string_view reply, StatusPayload& status, std::string& error) {
  // Reset first, so every failure path leaves the caller with default values, never a mix of old
  // and new ones.
  status = StatusPayload{};
  const ClassifiedReply classified = ClassifyReply(reply);
  if (classified.kind == ReplyKind::kRejected) {
    error = classified.message;
    return false;
  }
  if (classified.kind != ReplyKind::kOk) {
    error = std::string(reply);
    return false;
  }
  // Parsing starts right after the "OK" that ClassifyReply has confirmed.
  std::string_view rest = reply.substr(2);
  while (!rest.empty()) {
    std::size_t start = 0;
    while (start < rest.size() && IsBlank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    const std::string_view token = rest.substr(start, end - start);
    // The consumed text is dropped even when the token turns out empty, as with trailing blanks,
    // so the loop always ends.
    rest.remove_prefix(end);
    const std::size_t equals = token.find('=');
    // Tokens without '=' and keys not named below are skipped, and a repeated key keeps its last
    // value.
    if (equals == std::string_view::npos) continue;
    const std::string_view key = token.substr(0, equals);
    const std::string_view value = token.substr(equals + 1);
    if (key == "running") {
      status.running = value == "1";
    } else if (key == "tunnel") {
      status.tunnel = value == "1";
    } else if (key == "up" || key == "down") {
      // Only a leading number is needed: "12abc" reads as 12, while "abc" fails the whole reply.
      const std::optional<std::int64_t> number = LeadingInteger(value);
      if (!number) {
        error = "Malformed status reply: " + std::string(key) + "=" + std::string(value);
        status = StatusPayload{};
        return false;
      }
      (key == "up" ? status.up : status.down) = *number;
    } else if (key == "socks") {
      const std::optional<std::uint16_t> port = PortNumber(value);
      if (!port) {
        error = "Malformed status reply: socks=" + std::string(value);
        status = StatusPayload{};
        return false;
      }
      status.socks_port = *port;
    }
  }
  return true;
}

Exchange ExchangeRequest(platform::IpcTransport& transport, const std::string& endpoint,
                         std::uint32_t command, std::string_view payload,
                         std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds io_timeout,
                         const platform::ServerMayAppear& server_may_appear) {
  Exchange exchange;
  platform::ConnectResult connected =
      transport.Connect(endpoint, connect_timeout, server_may_appear);
  if (!connected.connection) {
    // server_absent is tested before timed_out, so it wins when both are set.
    exchange.outcome = connected.server_absent ? Exchange::Outcome::kServerAbsent
                       : connected.timed_out   ? Exchange::Outcome::kConnectTimedOut
                                               : Exchange::Outcome::kConnectFailed;
    exchange.system_error = connected.system_error;
    return exchange;
  }
  // The single deadline starts after the connection is made and covers both sending the request
  // and receiving the reply.
  const platform::Deadline deadline = std::chrono::steady_clock::now() + io_timeout;
  if (WriteAll(*connected.connection, EncodeRequest(command, payload), deadline) !=
      BlockStatus::kOk) {
    exchange.outcome = Exchange::Outcome::kWriteFailed;
    return exchange;
  }
  if (ReadBlock(*connected.connection, exchange.reply, deadline) != BlockStatus::kOk) {
    exchange.outcome = Exchange::Outcome::kReadFailed;
    // A partly read reply is discarded, so callers see text only with kReplied.
    exchange.reply.clear();
    return exchange;
  }
  exchange.outcome = Exchange::Outcome::kReplied;
  return exchange;
}

bool ServiceMayServe(platform::ServiceManager& services, const std::string& service_name) {
  // Only a service that opens and reports start-pending or running counts; a failed query also
  // gives false.
  const platform::ServiceOpening opened = services.Open(service_name, {});
  if (!opened.service) return false;
  const std::optional<platform::InstalledServiceStatus> status = opened.service->Query();
  return status && (status->state == platform::ServiceState::kStartPending ||
                    status->state == platform::ServiceState::kRunning);
}

}  // namespace corvane::ipc
