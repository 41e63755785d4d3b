/*
 * Exercises the Unix-domain IPC transport end to end inside one process: each test listens on a
 * unique endpoint path, connects to it from the same process, and checks what the transport
 * reports. Accept blocks, so server sides run on their own std::thread while Connect runs on the
 * test thread, and each thread is joined before its listener goes out of scope. The tests cover
 * peer identity taken from the socket, the socket file's mode and its removal, a stale file being
 * replaced while a live server is kept, deadlines and end of stream, when Connect stops waiting
 * for an absent server, and how the default endpoint is chosen.
 */
#include "posix/ipc_transport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ipc_test_endpoint.h"

namespace corvane::platform::posix {
namespace {

using std::chrono::milliseconds;

// Turns a relative wait into the absolute steady-clock Deadline that Read, Write and Flush take;
// In(milliseconds(20000)) is twenty seconds after the call.
Deadline In(milliseconds time) { return std::chrono::steady_clock::now() + time; }

TEST(UnixSocketTransport, TheSocketIsOwnerOnlyAndRemovedAfterwards) {
  UnixSocketTransport transport;
  const std::string endpoint = corvane::testing::UniqueIpcEndpoint();
  {
    auto listener = transport.Listen(endpoint);
    // The server reads exactly four bytes before it replies, so the client below must write its
    // "ping" before reading, or both sides block until their 20-second deadlines.
    std::thread server([&] {
      auto accepted = listener->Accept();
      ASSERT_EQ(accepted.status, AcceptResult::Status::kConnected);
      const IpcPeer peer = accepted.connection->Peer();
      EXPECT_EQ(peer.process_id, static_cast<std::uint32_t>(::getpid()));
      // Server and client are this same test binary, so the peer's image path must equal
      // /proc/self/exe resolved.
      EXPECT_EQ(peer.image_path, std::filesystem::read_symlink("/proc/self/exe").string());
      std::array<char, 4> buffer{};
      EXPECT_EQ(accepted.connection->Read(buffer, In(milliseconds(20000))).status,
                IoResult::Status::kDone);
      EXPECT_EQ(
          accepted.connection->Write(std::span<const char>("pong", 4), In(milliseconds(20000)))
              .status,
          IoResult::Status::kDone);
      // Flushed while the accepted connection still exists, because it is destroyed when the
      // lambda returns.
      EXPECT_TRUE(accepted.connection->Flush(In(milliseconds(20000))));
    });
    auto client = transport.Connect(endpoint, milliseconds(20000));
    ASSERT_NE(client.connection, nullptr);
    // The client sees the server's process and user (SO_PEERCRED): this very process.
    const IpcPeer server_peer = client.connection->Peer();
    EXPECT_EQ(server_peer.process_id, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(server_peer.same_user);
    // privileged is expected only when the effective user is root.
    EXPECT_EQ(server_peer.privileged, ::geteuid() == 0);
    struct stat info {};
    ASSERT_EQ(::stat(endpoint.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the permission bits are compared: 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(
        client.connection->Write(std::span<const char>("ping", 4), In(milliseconds(20000))).status,
        IoResult::Status::kDone);
    std::array<char, 4> reply{};
    EXPECT_EQ(client.connection->Read(reply, In(milliseconds(20000))).bytes, 4u);
    client.connection.reset();
    server.join();
  }
  // Checked after the block, once the listener has been destroyed; the socket file is expected to
  // go with it.
  EXPECT_FALSE(std::filesystem::exists(endpoint));
}

TEST(UnixSocketTransport, AStaleSocketFileIsReplacedButALiveServerIsNot) {
  UnixSocketTransport transport;
  const std::string endpoint = corvane::testing::UniqueIpcEndpoint();
  {
    auto first = transport.Listen(endpoint);
    std::thread accept([&] {
      // Clients are accepted until the interrupt ends the wait.
      AcceptResult::Status status;
      // Loops until an Accept returns anything other than kConnected, which must be the interrupt
      // issued below.
      while ((status = first->Accept().status) == AcceptResult::Status::kConnected) {
      }
      EXPECT_EQ(status, AcceptResult::Status::kInterrupted);
    });
    // The first listener is live: a second one cannot take its place.
    ASSERT_NE(transport.Connect(endpoint, milliseconds(20000)).connection, nullptr);
    // Listening on a path a live server holds is expected not to fail at once; the conflict must
    // show on the first Accept as kEndpointTaken carrying EADDRINUSE.
    auto second = transport.Listen(endpoint);
    const AcceptResult taken = second->Accept();
    EXPECT_EQ(taken.status, AcceptResult::Status::kEndpointTaken);
    EXPECT_EQ(taken.system_error, static_cast<std::uint32_t>(EADDRINUSE));
    // Without Interrupt the first thread's Accept would keep waiting and join would never return.
    first->Interrupt();
    accept.join();
  }
  // A file left behind by a crashed service.
  std::filesystem::create_directories(std::filesystem::path(endpoint).parent_path());
  { std::ofstream(endpoint) << "stale"; }
  // The path now holds a plain file rather than a socket; the new listener is expected to replace
  // it and accept a connection.
  auto listener = transport.Listen(endpoint);
  std::thread accept(
      [&] { EXPECT_EQ(listener->Accept().status, AcceptResult::Status::kConnected); });
  EXPECT_NE(transport.Connect(endpoint, milliseconds(20000)).connection, nullptr);
  accept.join();
}

TEST(UnixSocketTransport, DeadlinesAndMissingServers) {
  UnixSocketTransport transport;
  const std::string endpoint = corvane::testing::UniqueIpcEndpoint();
  // With no callback and nobody listening, Connect waits out the full 50 ms and marks the result
  // timed_out.
  const ConnectResult none = transport.Connect(endpoint, milliseconds(50));
  EXPECT_EQ(none.connection, nullptr);
  EXPECT_TRUE(none.timed_out);
  // A 200-character path does not fit in sun_path (108 bytes on Linux), so this failure must not
  // be reported as a timeout.
  EXPECT_FALSE(transport.Connect(std::string(200, 'x'), milliseconds(50)).timed_out);

  auto listener = transport.Listen(endpoint);
  std::unique_ptr<IpcConnection> server_side;
  std::thread accept([&] { server_side = listener->Accept().connection; });
  auto client = transport.Connect(endpoint, milliseconds(20000));
  accept.join();
  ASSERT_NE(server_side, nullptr);
  std::array<char, 8> buffer{};
  // Nothing has been written, so a 30 ms read times out; once the client is closed, the same read
  // must report kEnd.
  EXPECT_EQ(server_side->Read(buffer, In(milliseconds(30))).status, IoResult::Status::kTimeout);
  client.connection.reset();
  EXPECT_EQ(server_side->Read(buffer, In(milliseconds(20000))).status, IoResult::Status::kEnd);
}

// A caller that knows no server will come is answered at once: no socket file at all, or one a
// dead server left behind. A server that may still come is waited for.
TEST(UnixSocketTransport, AServerThatCannotAppearIsNotWaitedFor) {
  UnixSocketTransport transport;
  const std::string missing = corvane::testing::UniqueIpcEndpoint();
  const std::string left_behind = corvane::testing::UniqueIpcEndpoint();
  {
    // What a server that died leaves: its socket file, bound and listened on by nobody.
    std::filesystem::create_directories(std::filesystem::path(left_behind).parent_path());
    // Bound but never listened on, then closed: this leaves a socket file that refuses connections
    // with ECONNREFUSED, like one left by a dead server.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", left_behind.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  struct Case {
    const std::string& endpoint;
    int error;
  };
  // Case holds references to the two endpoint strings above, which outlive the loop.
  for (const Case& c : {Case{missing, ENOENT}, Case{left_behind, ECONNREFUSED}}) {
    SCOPED_TRACE(c.endpoint);
    int asked = 0;
    // The ten-minute deadline shows that Connect does not wait here. The callback is asked exactly
    // once and returns false to say no server is coming, so Connect returns at once with
    // server_absent and the errno from its failed attempt.
    const ConnectResult none = transport.Connect(c.endpoint, milliseconds(600000), [&] {
      ++asked;
      return false;
    });
    EXPECT_EQ(none.connection, nullptr);
    EXPECT_TRUE(none.server_absent);
    EXPECT_FALSE(none.timed_out);
    EXPECT_EQ(none.system_error, static_cast<std::uint32_t>(c.error));
    EXPECT_EQ(asked, 1);
  }
  ::unlink(left_behind.c_str());
}

TEST(UnixSocketTransport, AServerOnItsWayIsWaitedForAndFoundListeningOnceItSaysSo) {
  UnixSocketTransport transport;
  const std::string endpoint = corvane::testing::UniqueIpcEndpoint();
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  ConnectResult connected;
  // Returning true keeps Connect waiting. Each call counts itself under the mutex and wakes the
  // main thread.
  std::thread client([&] {
    connected = transport.Connect(endpoint, milliseconds(600000), [&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++asked;
      changed.notify_all();
      return true;
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Two calls prove that Connect retried at least once while no socket existed, before the
    // listener is created.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return asked >= 2; }));
  }
  // The socket is there as soon as the listener is: a client need not wait for the first Accept.
  auto listener = transport.Listen(endpoint);
  EXPECT_TRUE(std::filesystem::exists(endpoint));
  client.join();
  // On failure, system_error is printed to show why the connection was not made.
  ASSERT_NE(connected.connection, nullptr) << connected.system_error;
  EXPECT_FALSE(connected.server_absent);
  // The client connected before any Accept, so its connection must already be queued for this
  // first Accept.
  EXPECT_EQ(listener->Accept().status, AcceptResult::Status::kConnected);
}

TEST(UnixSocketTransport, EndpointFromTheEnvironmentOrTheDefault) {
  UnixSocketTransport transport;
  ::unsetenv("CORVANE_IPC_ENDPOINT");
  // With the variable unset, the fixed default path is used; a set value replaces it exactly.
  EXPECT_EQ(transport.DefaultEndpoint(), "/var/tmp/corvane/CorvaneTunnel.sock");
  ::setenv("CORVANE_IPC_ENDPOINT", "/tmp/x.sock", 1);
  EXPECT_EQ(transport.DefaultEndpoint(), "/tmp/x.sock");
  ::unsetenv("CORVANE_IPC_ENDPOINT");
  // This transport is expected to report that its endpoint restricts peers.
  EXPECT_TRUE(transport.EndpointRestrictsPeers());
}

}  // namespace
}  // namespace corvane::platform::posix
