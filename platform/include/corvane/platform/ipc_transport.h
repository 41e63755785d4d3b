#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace corvane::platform {

using Deadline = std::chrono::steady_clock::time_point;

struct IoResult {
  enum class Status {
    kDone,     // `bytes` were transferred (reads: at least one)
    kEnd,      // the other side closed the connection
    kTimeout,  // the deadline passed first
    kError,
  };
  Status status = Status::kError;
  std::size_t bytes = 0;
};

// Who is at the other end of a connection, as far as the system can tell.
struct IpcPeer {
  std::uint32_t process_id = 0;  // 0 when unknown
  std::string image_path;        // UTF-8 full path of its executable; empty when unknown
  bool privileged = false;       // runs as an administrator (elevated) or as the system account
  bool same_user = false;        // runs as this process's own user (where the system says so)
};

// One connection: the byte stream between a client and the server.
class IpcConnection {
 public:
  virtual ~IpcConnection() = default;
  // Waits until some bytes arrive (at most buffer.size()), the peer closes, or the deadline.
  virtual IoResult Read(std::span<char> buffer, Deadline deadline) = 0;
  // Writes some of the bytes (at least one on kDone) unless the deadline passes first.
  virtual IoResult Write(std::span<const char> data, Deadline deadline) = 0;
  // Server side: makes sure that destroying the connection does not discard what was written,
  // waiting (until the deadline) where the platform would otherwise throw unread bytes away.
  // Once the connection is destroyed, the client reads what is left and then the end. Client
  // side: nothing to wait for.
  virtual bool Flush(Deadline deadline) = 0;
  // Server side: the client's identity. Client side: the server's process (its id, and where
  // the system tells, its user), so a client can check whom it talks to before it sends.
  virtual IpcPeer Peer() = 0;
};

struct AcceptResult {
  enum class Status {
    kConnected,
    kInterrupted,
    // The endpoint could not be set up; worth another try a little later.
    kFailed,
    // Another process holds the endpoint's name. Nothing is served through a name shared with
    // a stranger, who could answer our clients; worth another try once it may have gone.
    kEndpointTaken,
    // A client arrived but was gone before it could be served, or the wait for one failed.
    kClientLost,
  };
  Status status = Status::kFailed;
  std::unique_ptr<IpcConnection> connection;  // with kConnected
  std::uint32_t system_error = 0;             // with kFailed, kEndpointTaken and kClientLost
};

// The server's listening endpoint. Once it is set up, it keeps listening for the next client
// while the previous one is being served, and it is never shared with another process.
class IpcListener {
 public:
  virtual ~IpcListener() = default;
  // Waits for the next client. Interrupt() ends a wait in progress, and every later one, with
  // kInterrupted.
  virtual AcceptResult Accept() = 0;
  // Safe from any thread, at any time.
  virtual void Interrupt() = 0;
};

struct ConnectResult {
  std::unique_ptr<IpcConnection> connection;  // null on failure
  std::uint32_t system_error = 0;
  bool timed_out = false;  // the server never offered a free instance within the time-out
  // The endpoint did not exist and the caller's check said no server would come: given up at
  // once instead of waiting out the time-out.
  bool server_absent = false;
};

// Asked while the endpoint does not exist at all (no server holds it): whether a server may
// still come, so that waiting for one makes sense.
using ServerMayAppear = std::function<bool()>;

// The local byte-stream transport between the plugin and the tunnel service: a named pipe on
// Windows, a Unix domain socket elsewhere. `endpoint` names it (pipe name or socket path).
class IpcTransport {
 public:
  virtual ~IpcTransport() = default;
  virtual std::unique_ptr<IpcListener> Listen(const std::string& endpoint) = 0;
  // Waits up to `timeout` for a server that is busy or not there yet. Without a check of
  // whether one may come, a missing endpoint is waited for like a busy one.
  ConnectResult Connect(const std::string& endpoint, std::chrono::milliseconds timeout) {
    return Connect(endpoint, timeout, ServerMayAppear());
  }
  virtual ConnectResult Connect(const std::string& endpoint, std::chrono::milliseconds timeout,
                                const ServerMayAppear& server_may_appear) = 0;
  // The endpoint the product uses.
  virtual std::string DefaultEndpoint() = 0;
  // Whether the endpoint itself admits only trusted peers (a socket file only its owner may
  // open). When it does not (the pipe's access list lets every logged-on user in), the server
  // checks each peer itself.
  virtual bool EndpointRestrictsPeers() = 0;
};

}  // namespace corvane::platform
