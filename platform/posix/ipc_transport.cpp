#include "ipc_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace corvane::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// 1: ready, 0: deadline passed, -1: error.
int WaitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready;
    return 1;
  }
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path ||
      path.find('\0') != std::string::npos) {
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

std::string ReadLink(const std::string& path) {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
  return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

class SocketConnection final : public IpcConnection {
 public:
  SocketConnection(int fd, bool server_side) : fd_(fd), server_side_(server_side) {}
  ~SocketConnection() override { ::close(fd_); }

  IoResult Read(std::span<char> buffer, Deadline deadline) override {
    for (;;) {
      const int ready = WaitFor(fd_, POLLIN, deadline);
      if (ready == 0) return {IoResult::Status::kTimeout, 0};
      if (ready < 0) return {IoResult::Status::kError, 0};
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got > 0) return {IoResult::Status::kDone, static_cast<std::size_t>(got)};
      if (got == 0) return {IoResult::Status::kEnd, 0};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {errno == ECONNRESET ? IoResult::Status::kEnd : IoResult::Status::kError, 0};
    }
  }

  IoResult Write(std::span<const char> data, Deadline deadline) override {
    for (;;) {
      const int ready = WaitFor(fd_, POLLOUT, deadline);
      if (ready == 0) return {IoResult::Status::kTimeout, 0};
      if (ready < 0) return {IoResult::Status::kError, 0};
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) return {IoResult::Status::kDone, static_cast<std::size_t>(sent)};
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return {
          errno == EPIPE || errno == ECONNRESET ? IoResult::Status::kEnd : IoResult::Status::kError,
          0};
    }
  }

  bool Flush(Deadline deadline) override {
    if (!server_side_) return true;
    // Closing while the client's bytes still wait unread would reset the connection and could
    // destroy the reply in flight; so end the sending side and let the client close first.
    ::shutdown(fd_, SHUT_WR);
    std::array<char, 4096> discard{};
    for (;;) {
      const IoResult read = Read(discard, deadline);
      if (read.status == IoResult::Status::kDone) continue;
      return read.status == IoResult::Status::kEnd;
    }
  }

  IpcPeer Peer() override {
    IpcPeer peer;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
      peer.process_id = static_cast<std::uint32_t>(credentials.pid);
      peer.privileged = credentials.uid == 0;
      peer.same_user = credentials.uid == ::geteuid();
      if (server_side_) {
        peer.image_path = ReadLink("/proc/" + std::to_string(credentials.pid) + "/exe");
      }
    }
    return peer;
  }

 private:
  const int fd_;
  const bool server_side_;
};

// Whether no other user can swap the socket in `folder` for one of their own: the folder is no
// link, belongs to this account or to root, and others may not write to it, or only under the
// sticky bit, which keeps them from removing or renaming what is not theirs.
bool FolderKeepsSocketsSafe(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool read = ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!read || (info.st_uid != ::geteuid() && info.st_uid != 0)) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

class SocketListener final : public IpcListener {
 public:
  explicit SocketListener(std::string path) : path_(std::move(path)) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
    }
    // Bound at once, so that clients find the socket as soon as the server says it listens;
    // a failure is reported by the first Accept.
    if (wake_read_ >= 0) first_bind_error_ = Bind();
  }

  ~SocketListener() override {
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(path_.c_str());
    }
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
  }

  AcceptResult Accept() override {
    AcceptResult result;
    if (wake_read_ < 0) {
      result.system_error = EMFILE;
      return result;
    }
    if (listen_fd_ < 0) {
      // The constructor's attempt first; a later call tries again.
      const int error = first_bind_error_ != 0 ? std::exchange(first_bind_error_, 0) : Bind();
      if (error != 0) {
        // A live server answers on the socket already: it is not ours to replace.
        if (error == EADDRINUSE) result.status = AcceptResult::Status::kEndpointTaken;
        result.system_error = static_cast<std::uint32_t>(error);
        return result;
      }
    }
    for (;;) {
      pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        result.system_error = static_cast<std::uint32_t>(errno);
        return result;
      }
      if (entries[1].revents != 0) {
        result.status = AcceptResult::Status::kInterrupted;
        return result;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        result.system_error = static_cast<std::uint32_t>(errno);
        return result;
      }
      result.status = AcceptResult::Status::kConnected;
      result.connection = std::make_unique<SocketConnection>(fd, true);
      return result;
    }
  }

  void Interrupt() override {
    // The wake pipe stays readable for good: every later Accept returns at once as well.
    if (wake_write_ >= 0) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
    }
  }

 private:
  int Bind() {
    sockaddr_un address{};
    if (!FillAddress(path_, address)) return ENAMETOOLONG;
    const std::size_t slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      const std::string folder = path_.substr(0, slash);
      ::mkdir(folder.c_str(), 0755);
      if (!FolderKeepsSocketsSafe(folder)) return EACCES;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // A socket file left by a service that died is replaced; a live one is not.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      ::close(fd);
      return EADDRINUSE;
    }
    ::unlink(path_.c_str());
    // Created owner-only from the start: no window in which another user could connect.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    ::umask(previous);
    if (bound != 0 || ::listen(fd, 16) != 0) {
      const int error = bound != 0 ? bind_error : errno;
      ::close(fd);
      return error;
    }
    listen_fd_ = fd;
    return 0;
  }

  const std::string path_;
  int first_bind_error_ = 0;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace

std::unique_ptr<IpcListener> UnixSocketTransport::Listen(const std::string& endpoint) {
  return std::make_unique<SocketListener>(endpoint);
}

ConnectResult UnixSocketTransport::Connect(const std::string& endpoint,
                                           std::chrono::milliseconds timeout,
                                           const ServerMayAppear& server_may_appear) {
  ConnectResult result;
  sockaddr_un address{};
  if (!FillAddress(endpoint, address)) {
    result.system_error = ENAMETOOLONG;
    return result;
  }
  const Deadline deadline = Clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      result.system_error = static_cast<std::uint32_t>(errno);
      return result;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      result.connection = std::make_unique<SocketConnection>(fd, false);
      return result;
    }
    const int error = errno;
    ::close(fd);
    // No server yet, or its backlog is full: wait for it as a pipe client waits for an instance.
    const bool worth_waiting = error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
    if (!worth_waiting) {
      result.system_error = static_cast<std::uint32_t>(error);
      return result;
    }
    // No socket file, or one a server that died left behind: nobody listens, and the caller
    // may know that nobody will.
    const bool nobody_listens = error == ENOENT || error == ECONNREFUSED;
    if (nobody_listens && server_may_appear && !server_may_appear()) {
      result.system_error = static_cast<std::uint32_t>(error);
      result.server_absent = true;
      return result;
    }
    if (Clock::now() >= deadline) {
      result.system_error = static_cast<std::uint32_t>(error);
      result.timed_out = true;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string UnixSocketTransport::DefaultEndpoint() {
  if (const char* endpoint = std::getenv("CORVANE_IPC_ENDPOINT");
      endpoint != nullptr && *endpoint) {
    return endpoint;
  }
  return "/var/tmp/corvane/CorvaneTunnel.sock";
}

}  // namespace corvane::platform::posix
