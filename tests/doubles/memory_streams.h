#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/platform/secure_channel.h"
#include "corvane/platform/sockets.h"

namespace corvane::testing {

// Two ends of an in-memory connection: what one end sends, the other receives. Destroying an
// end closes its sending side, which the other end reads as the end of the stream.
std::pair<std::unique_ptr<platform::ByteStream>, std::unique_ptr<platform::ByteStream>>
MakeStreamPair();

// A connector whose every connection is served by `serve` on a thread of its own, through the
// other end of an in-memory stream. Ports in `refused` are closed. Serving threads are joined
// when the connector goes away.
class MemoryConnector final : public platform::LoopbackConnector {
 public:
  using Server = std::function<void(platform::ByteStream& peer, std::uint16_t port)>;
  explicit MemoryConnector(Server serve) : serve_(std::move(serve)) {}
  ~MemoryConnector() override;

  std::unique_ptr<platform::ByteStream> Connect(std::uint16_t port,
                                                std::chrono::milliseconds timeout) override;

  void Refuse(std::uint16_t port);
  // How many connections were made (refused ones not counted), and to which ports.
  std::vector<std::uint16_t> Connections() const;

 private:
  Server serve_;
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> refused_;
  std::vector<std::uint16_t> connections_;
  std::vector<std::thread> servers_;
};

// Stands in for TLS: the stream goes on unchanged, or the handshake fails when told to; the
// hosts asked for are recorded.
class ScriptedSecureChannels final : public platform::SecureChannels {
 public:
  std::unique_ptr<platform::ByteStream> Open(std::unique_ptr<platform::ByteStream> transport,
                                             const std::string& host,
                                             std::chrono::milliseconds timeout) override;
  std::atomic<bool> refuse{false};
  std::vector<std::string> Hosts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> hosts_;
};

}  // namespace corvane::testing
