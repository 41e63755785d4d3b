#include "corvane/service/ipc_server.h"

#include <array>
#include <cctype>
#include <cstring>

#include "corvane/engine/tunnel_log.h"
#include "corvane/service/ipc_protocol.h"

namespace corvane::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRefusal =
    "ERR:Access denied: this program may not control the tunnel service.";

// Paths compare as Windows does: letter case and separator style do not matter.
std::string NormalisedFolderOf(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::size_t separator = path.find_last_of('\\');
  return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

std::string NormalisedFolder(std::string folder) {
  std::string normalised = NormalisedFolderOf(folder + "\\x");
  while (normalised.size() > 1 && normalised.back() == '\\') normalised.pop_back();
  return normalised;
}

}  // namespace

PeerPolicy TrustedPeerPolicy(std::string service_directory) {
  return [folder = NormalisedFolder(std::move(service_directory))](const platform::IpcPeer& peer) {
    if (peer.privileged) return true;
    return !peer.image_path.empty() && !folder.empty() &&
           NormalisedFolderOf(peer.image_path) == folder;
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
  while (!stop_.load()) {
    platform::AcceptResult accepted = listener_.Accept();
    switch (accepted.status) {
      case platform::AcceptResult::Status::kConnected:
        HandleIpcClient(*accepted.connection);
        break;
      case platform::AcceptResult::Status::kInterrupted:
        break;
      case platform::AcceptResult::Status::kFailed:
        TunnelLog("CreateNamedPipe failed: " + std::to_string(accepted.system_error));
        PauseUnlessStopped(std::chrono::milliseconds(500));
        break;
    }
  }
}

void IpcServer::Refuse(platform::IpcConnection& connection, const platform::IpcPeer& peer,
                       platform::Deadline deadline) {
  TunnelLog("IPC client refused: process " + std::to_string(peer.process_id) + " (" +
            (peer.image_path.empty() ? std::string("unknown path") : peer.image_path) + ")");
  // The request is read (and dropped) first, so that the client, which writes it whole before
  // it reads, gets to see the refusal.
  char header[8];
  if (ipc::ReadExact(connection, header, sizeof header, deadline) != ipc::BlockStatus::kOk) return;
  char length_bytes[4];
  std::memcpy(length_bytes, header + 4, sizeof length_bytes);
  std::uint32_t left = ipc::DecodeLength(length_bytes);
  if (left > ipc::kMaxBlockLength) return;
  std::array<char, 16384> discard{};
  while (left > 0) {
    const std::size_t chunk = std::min<std::size_t>(left, discard.size());
    if (ipc::ReadExact(connection, discard.data(), chunk, deadline) != ipc::BlockStatus::kOk)
      return;
    left -= static_cast<std::uint32_t>(chunk);
  }
  if (ipc::WriteBlock(connection, kRefusal, deadline) == ipc::BlockStatus::kOk)
    connection.Flush(deadline);
}

void IpcServer::HandleIpcClient(platform::IpcConnection& connection) {
  // One deadline for the whole exchange: a client that sends nothing, trickles its request or
  // never takes its reply cannot hold the service and every other client.
  const platform::Deadline deadline = Clock::now() + client_deadline_;
  const auto drop = [&](const char* what) {
    TunnelLog(std::string("IPC client dropped: ") + what + " within " +
              std::to_string(client_deadline_.count()) + " ms");
  };

  if (policy_) {
    const platform::IpcPeer peer = connection.Peer();
    if (!policy_(peer)) {
      Refuse(connection, peer, deadline);
      return;
    }
  }

  char command_bytes[4];
  const ipc::BlockStatus command_read = ipc::ReadExact(connection, command_bytes, 4, deadline);
  if (command_read == ipc::BlockStatus::kTimeout) return drop("no request");
  if (command_read != ipc::BlockStatus::kOk) return;
  const std::uint32_t command = ipc::DecodeLength(command_bytes);
  TunnelLog("IPC server command " + std::to_string(command) + " received");

  std::string payload;
  const ipc::BlockStatus payload_read = ipc::ReadBlock(connection, payload, deadline);
  if (payload_read == ipc::BlockStatus::kTimeout) return drop("request not complete");
  if (payload_read != ipc::BlockStatus::kOk) return;

  std::string reply;
  DispatchIpcCommand(command, payload, reply);
  payload.clear();
  payload.shrink_to_fit();

  const ipc::BlockStatus written = ipc::WriteBlock(connection, reply, deadline);
  if (written == ipc::BlockStatus::kTimeout) return drop("reply not taken");
  if (written != ipc::BlockStatus::kOk) return;
  if (!connection.Flush(deadline) && Clock::now() >= deadline) drop("reply not taken");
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
      std::string error;
      if (engine_.Start(request->configuration, request->proxy_only, &error)) {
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
      reply = ipc::BuildStatusText(status);
      return;
    }
    default:
      reply = "ERR:Unknown command.";
      return;
  }
}

}  // namespace corvane::service
