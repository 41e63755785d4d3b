#include "corvane/service/ipc_server.h"

#include <array>
#include <cstring>
#include <optional>

#include "corvane/engine/config/core_written_files.h"
#include "corvane/engine/tunnel_log.h"
#include "corvane/engine/utf8_path.h"
#include "corvane/service/ipc_protocol.h"

namespace corvane::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRefusal =
    "ERR:Access denied: this program may not control the tunnel service.";
constexpr const char* kUnreadableConfiguration =
    "Invalid VPN configuration. The server config could not be parsed.";

}  // namespace

PeerPolicy TrustedPeerPolicy(platform::FileSystem& files, std::string service_directory) {
  return [&files, folder = std::move(service_directory)](const platform::IpcPeer& peer) {
    if (peer.privileged) return true;
    if (peer.image_path.empty() || folder.empty()) return false;
    // The same folder, however either path spells it: letter case, short names, "\\?\"
    // prefixes, links. Text comparison would turn the real application away for any of them.
    const std::string peer_folder = Utf8FromPath(PathFromUtf8(peer.image_path).parent_path());
    if (peer_folder.empty()) return false;
    const std::optional<platform::FileIdentity> peer_identity = files.IdentityOf(peer_folder);
    const std::optional<platform::FileIdentity> own_identity = files.IdentityOf(folder);
    return peer_identity && own_identity && *peer_identity == *own_identity;
  };
}

IpcServer::IpcServer(platform::IpcListener& listener, VpnEngine& engine, PeerPolicy policy,
                     std::chrono::milliseconds client_deadline)
    : listener_(listener),
      engine_(engine),
      policy_(std::move(policy)),
      client_deadline_(client_deadline) {}

void IpcServer::RequestStop() {
  {
    std::lock_guard lock(pause_mutex_);
    stop_.store(true);
  }
  pause_wakeup_.notify_all();
  listener_.Interrupt();
}

bool IpcServer::PauseUnlessStopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(pause_mutex_);
  return !pause_wakeup_.wait_for(lock, pause, [this] { return stop_.load(); });
}

void IpcServer::RunIpcServer() {
  // A failure that repeats is logged once, not every half second for as long as it lasts.
  std::optional<std::string> last_logged;
  const auto log_once = [&](std::string line) {
    if (last_logged != line) TunnelLog(line);
    last_logged = std::move(line);
  };
  while (!stop_.load()) {
    platform::AcceptResult accepted = listener_.Accept();
    switch (accepted.status) {
      case platform::AcceptResult::Status::kConnected:
        last_logged.reset();
        HandleIpcClient(*accepted.connection);
        break;
      case platform::AcceptResult::Status::kInterrupted:
        break;
      case platform::AcceptResult::Status::kClientLost:
        // A client that connected and left at once is no fault of the service's.
        PauseUnlessStopped(kAfterLostClient);
        break;
      case platform::AcceptResult::Status::kEndpointTaken:
        log_once("IPC endpoint is held by another process (error " +
                 std::to_string(accepted.system_error) + "); not serving until it is free");
        PauseUnlessStopped(kAfterFailure);
        break;
      case platform::AcceptResult::Status::kFailed:
        log_once("CreateNamedPipe failed: " + std::to_string(accepted.system_error));
        PauseUnlessStopped(kAfterFailure);
        break;
    }
  }
}

void IpcServer::Refuse(platform::IpcConnection& connection, const platform::IpcPeer& peer) {
  TunnelLog("IPC client refused: process " + std::to_string(peer.process_id) + " (" +
            (peer.image_path.empty() ? std::string("unknown path") : peer.image_path) + ")");
  // The request is read (and dropped) first, so that the client, which writes it whole before
  // it reads, gets to see the refusal.
  const platform::Deadline request_deadline = Clock::now() + client_deadline_;
  char header[8];
  if (ipc::ReadExact(connection, header, sizeof header, request_deadline) != ipc::BlockStatus::kOk)
    return;
  char length_bytes[4];
  std::memcpy(length_bytes, header + 4, sizeof length_bytes);
  std::uint32_t left = ipc::DecodeLength(length_bytes);
  if (left > ipc::kMaxBlockLength) return;
  std::array<char, 16384> discard{};
  while (left > 0) {
    const std::size_t chunk = std::min<std::size_t>(left, discard.size());
    if (ipc::ReadExact(connection, discard.data(), chunk, request_deadline) !=
        ipc::BlockStatus::kOk)
      return;
    left -= static_cast<std::uint32_t>(chunk);
  }
  const platform::Deadline reply_deadline = Clock::now() + client_deadline_;
  if (ipc::WriteBlock(connection, kRefusal, reply_deadline) == ipc::BlockStatus::kOk)
    connection.Flush(reply_deadline);
}

void IpcServer::HandleIpcClient(platform::IpcConnection& connection) {
  // The client's own steps are bounded, so that one that sends nothing, trickles its request or
  // never takes its reply cannot hold the service and every other client. The service's own
  // work between them is not the client's to pay for: it has limits of its own, and a reply
  // that took long to make must still be delivered.
  const auto drop = [&](const char* what) {
    TunnelLog(std::string("IPC client dropped: ") + what + " within " +
              std::to_string(client_deadline_.count()) + " ms");
  };

  if (policy_) {
    const platform::IpcPeer peer = connection.Peer();
    if (!policy_(peer)) {
      Refuse(connection, peer);
      return;
    }
  }

  const platform::Deadline request_deadline = Clock::now() + client_deadline_;
  char command_bytes[4];
  const ipc::BlockStatus command_read =
      ipc::ReadExact(connection, command_bytes, 4, request_deadline);
  if (command_read == ipc::BlockStatus::kTimeout) return drop("no request");
  if (command_read != ipc::BlockStatus::kOk) return;
  const std::uint32_t command = ipc::DecodeLength(command_bytes);
  TunnelLog("IPC server command " + std::to_string(command) + " received");

  std::string payload;
  const ipc::BlockStatus payload_read = ipc::ReadBlock(connection, payload, request_deadline);
  if (payload_read == ipc::BlockStatus::kTimeout) return drop("request not complete");
  if (payload_read != ipc::BlockStatus::kOk) return;

  std::string reply;
  DispatchIpcCommand(command, payload, reply);
  payload.clear();
  payload.shrink_to_fit();

  const platform::Deadline reply_deadline = Clock::now() + client_deadline_;
  const ipc::BlockStatus written = ipc::WriteBlock(connection, reply, reply_deadline);
  if (written == ipc::BlockStatus::kTimeout) return drop("reply not taken");
  if (written != ipc::BlockStatus::kOk) return;
  if (!connection.Flush(reply_deadline) && Clock::now() >= reply_deadline) drop("reply not taken");
}

void IpcServer::DispatchIpcCommand(std::uint32_t command, const std::string& payload,
                                   std::string& reply) {
  switch (command) {
    case static_cast<std::uint32_t>(ipc::Command::ping):
      TunnelLog("IPC ping");
      reply = "OK";
      return;
    case static_cast<std::uint32_t>(ipc::Command::start): {
      TunnelLog("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
      const std::optional<ipc::StartRequest> request = ipc::DecodeStartPayload(payload);
      if (!request) {
        reply = "ERR:Missing VPN config.";
        TunnelLog("IPC start failed: missing config");
        return;
      }
      // The core runs with the service's account on a configuration any pipe client may send:
      // it must not make that account write files the configuration names.
      const std::optional<std::string> configuration =
          config::WithoutCoreWrittenFiles(request->configuration);
      if (!configuration) {
        reply = std::string("ERR:") + kUnreadableConfiguration;
        TunnelLog(std::string("IPC start failed: ") + kUnreadableConfiguration);
        return;
      }
      std::string error;
      if (engine_.Start(*configuration, request->proxy_only, &error)) {
        TunnelLog("IPC start accepted");
        reply = "OK";
      } else {
        reply = "ERR:" + (error.empty() ? std::string("Could not start VPN.") : error);
        TunnelLog("IPC start failed: " + error);
      }
      return;
    }
    case static_cast<std::uint32_t>(ipc::Command::stop):
      TunnelLog("IPC stop");
      engine_.Stop();
      engine_.ForceCleanup();
      reply = "OK";
      return;
    case static_cast<std::uint32_t>(ipc::Command::status): {
      ipc::StatusPayload status;
      status.running = engine_.IsRunning();
      status.tunnel = engine_.IsTunnelReady();
      std::uint64_t up = 0;
      std::uint64_t down = 0;
      engine_.GetStats(up, down);
      status.up = static_cast<std::int64_t>(up);
      status.down = static_cast<std::int64_t>(down);
      status.socks_port = engine_.ProxySocksPort();
      reply = ipc::BuildStatusText(status);
      return;
    }
    default:
      reply = "ERR:Unknown command.";
      return;
  }
}

}  // namespace corvane::service
