// The named-pipe transport, run for real under Wine (and Windows). Every test has a pipe name of
// its own, so the tests may run in parallel.
#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_environment.h"
#include "win32/ipc_transport.h"
#include "win32/process_launcher.h"
#include "win32/wide_text.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using Status = IoResult::Status;
using corvane::testing::FixtureProgram;
using corvane::testing::win32::Drain;
using corvane::testing::win32::Quoted;
using corvane::testing::win32::TestHandle;

// Far beyond anything that should take this long; only there so that a hang fails a test.
constexpr auto kHangBound = 10s;
constexpr auto kPatient = 30s;

std::string UniquePipeName() {
  static std::atomic<unsigned> counter{0};
  return "\\\\.\\pipe\\corvane-test-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(GetTickCount64());
}

Deadline In(std::chrono::milliseconds duration) { return Clock::now() + duration; }

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

bool WriteAll(IpcConnection& connection, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    const IoResult written = connection.Write(std::span<const char>(data), deadline);
    if (written.status != Status::kDone || written.bytes == 0 || written.bytes > data.size()) {
      return false;
    }
    data.remove_prefix(written.bytes);
  }
  return true;
}

struct Received {
  std::string text;
  Status last = Status::kError;  // what ended the reading
};

// Reads until `size` bytes have arrived (or, with nullopt, until the end) or something else
// happens.
Received ReadUpTo(IpcConnection& connection, std::optional<std::size_t> size, Deadline deadline) {
  Received received;
  std::array<char, 4096> buffer{};
  while (!size || received.text.size() < *size) {
    std::span<char> window(buffer);
    if (size) window = window.first(std::min(buffer.size(), *size - received.text.size()));
    const IoResult read = connection.Read(window, deadline);
    received.last = read.status;
    if (read.status != Status::kDone) return received;
    received.text.append(buffer.data(), read.bytes);
  }
  received.last = Status::kDone;
  return received;
}

// Accepts one client on a thread of its own. Interrupts the listener when it goes, so that a
// failed test does not leave the thread waiting.
class Acceptor {
 public:
  explicit Acceptor(IpcListener& listener)
      : listener_(listener), thread_([this] { result_ = listener_.Accept(); }) {}
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor() {
    if (thread_.joinable()) {
      listener_.Interrupt();
      thread_.join();
    }
  }
  AcceptResult Take() {
    thread_.join();
    return std::move(result_);
  }

 private:
  IpcListener& listener_;
  AcceptResult result_;
  std::thread thread_;
};

// A server and a client connected to each other over a fresh pipe.
struct Pair {
  std::string name;
  std::unique_ptr<IpcListener> listener;
  std::unique_ptr<IpcConnection> server;
  std::unique_ptr<IpcConnection> client;
  bool ok() const { return listener && server && client; }
};

Pair Connected(Win32IpcTransport& transport) {
  Pair pair;
  pair.name = UniquePipeName();
  pair.listener = transport.Listen(pair.name);
  if (!pair.listener) return pair;
  Acceptor acceptor(*pair.listener);
  ConnectResult connected = transport.Connect(pair.name, kPatient);
  pair.client = std::move(connected.connection);
  if (!pair.client) return pair;
  AcceptResult accepted = acceptor.Take();
  pair.server = std::move(accepted.connection);
  return pair;
}

// ---- Endpoints -----------------------------------------------------------------------------

TEST(Win32IpcTransport, DefaultEndpointIsTheServicePipe) {
  Win32IpcTransport transport;
  EXPECT_EQ(transport.DefaultEndpoint(), "\\\\.\\pipe\\CorvaneTunnel");
  // Every logged-on user may open it, so the server must check its peers itself.
  EXPECT_FALSE(transport.EndpointRestrictsPeers());
}

struct EndpointCase {
  const char* name;
  std::string endpoint;
};

std::string NameOfLength(std::size_t total) {
  const std::string prefix = "\\\\.\\pipe\\";
  return prefix + std::string(total - prefix.size(), 'n');
}

class RefusedEndpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(RefusedEndpoints, AreNeitherOpenedNorCreated) {
  Win32IpcTransport transport;
  const auto started = Clock::now();
  const ConnectResult connected = transport.Connect(GetParam().endpoint, 5s);
  EXPECT_EQ(connected.connection, nullptr);
  EXPECT_EQ(connected.system_error, static_cast<std::uint32_t>(ERROR_INVALID_NAME));
  EXPECT_FALSE(connected.timed_out);
  EXPECT_LT(Since(started), 5s);  // refused, not retried

  std::unique_ptr<IpcListener> listener = transport.Listen(GetParam().endpoint);
  ASSERT_NE(listener, nullptr);
  const AcceptResult accepted = listener->Accept();
  EXPECT_EQ(accepted.status, AcceptResult::Status::kFailed);
  EXPECT_EQ(accepted.system_error, static_cast<std::uint32_t>(ERROR_INVALID_NAME));
  EXPECT_EQ(accepted.connection, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedEndpoints,
    ::testing::Values(EndpointCase{"Empty", ""}, EndpointCase{"BareName", "CorvaneTunnel"},
                      EndpointCase{"PrefixOnly", "\\\\.\\pipe\\"},
                      EndpointCase{"OtherComputer", "\\\\server\\pipe\\CorvaneTunnel"},
                      EndpointCase{"LiteralPathPrefix", "\\\\?\\pipe\\CorvaneTunnel"},
                      EndpointCase{"NotThePipeFolder", "\\\\.\\pipes\\CorvaneTunnel"},
                      EndpointCase{"ForwardSlashes", "//./pipe/CorvaneTunnel"},
                      EndpointCase{"File", "C:\\Windows\\win.ini"},
                      EndpointCase{"Device", "\\\\.\\PhysicalDrive0"},
                      EndpointCase{"ParentStep", "\\\\.\\pipe\\..\\PhysicalDrive0"},
                      EndpointCase{"SubFolder", "\\\\.\\pipe\\a\\b"},
                      EndpointCase{"ForwardSlashInName", "\\\\.\\pipe\\a/b"},
                      EndpointCase{"Dot", "\\\\.\\pipe\\."},
                      EndpointCase{"DotDot", "\\\\.\\pipe\\.."},
                      EndpointCase{"ControlCharacter", "\\\\.\\pipe\\a\tb"},
                      EndpointCase{"EmbeddedNul", std::string("\\\\.\\pipe\\a\0b", 12)},
                      EndpointCase{"InvalidUtf8", "\\\\.\\pipe\\\xC0\x80"},
                      EndpointCase{"TooLong", NameOfLength(257)}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) {
      return std::string(info.param.name);
    });

class AcceptedEndpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(AcceptedEndpoints, CarryARoundTrip) {
  Win32IpcTransport transport;
  // Unique per run; the case decides the form.
  const std::string endpoint = GetParam().endpoint + std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(GetTickCount64() % 100000);
  std::unique_ptr<IpcListener> listener = transport.Listen(endpoint);
  ASSERT_NE(listener, nullptr);
  Acceptor acceptor(*listener);
  ConnectResult connected = transport.Connect(endpoint, kPatient);
  ASSERT_NE(connected.connection, nullptr) << connected.system_error;
  AcceptResult accepted = acceptor.Take();
  ASSERT_EQ(accepted.status, AcceptResult::Status::kConnected) << accepted.system_error;
  ASSERT_TRUE(WriteAll(*connected.connection, "x", In(kPatient)));
  EXPECT_EQ(ReadUpTo(*accepted.connection, 1, In(kPatient)).text, "x");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedEndpoints,
    ::testing::Values(EndpointCase{"UpperCasePipeFolder", "\\\\.\\PIPE\\corvane-upper-"},
                      EndpointCase{"DotsInside", "\\\\.\\pipe\\corvane.dots..inside-"},
                      EndpointCase{"NonAscii", "\\\\.\\pipe\\corvane-\xD0\xBF\xE8\xB7\xAF-"},
                      // Filled up to the longest name below.
                      EndpointCase{"Longest", NameOfLength(256 - 20) + "-"}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) {
      return std::string(info.param.name);
    });

// ---- Conversations -------------------------------------------------------------------------

TEST(Win32IpcTransport, RoundTripBetweenAListenerThreadAndAClient) {
  Win32IpcTransport transport;
  const std::string name = UniquePipeName();
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);

  std::atomic<bool> flushed{false};
  std::string request;
  std::thread server([&] {
    AcceptResult accepted = listener->Accept();
    if (accepted.status != AcceptResult::Status::kConnected) return;
    request = ReadUpTo(*accepted.connection, 4, In(kPatient)).text;
    if (WriteAll(*accepted.connection, "pong", In(kPatient))) {
      flushed = accepted.connection->Flush(In(kPatient));
    }
  });
  ConnectResult connected = transport.Connect(name, kPatient);
  EXPECT_EQ(connected.system_error, 0u);
  EXPECT_FALSE(connected.timed_out);
  if (connected.connection) {
    EXPECT_TRUE(WriteAll(*connected.connection, "ping", In(kPatient)));
    const Received reply = ReadUpTo(*connected.connection, 4, In(kPatient));
    EXPECT_EQ(reply.text, "pong");
    connected.connection.reset();  // the server's flush waits for this
  } else {
    listener->Interrupt();
  }
  server.join();
  EXPECT_EQ(request, "ping");
  EXPECT_TRUE(flushed.load());
}

// A client learns only the server's process id (GetNamedPipeServerProcessId): here the server is
// this test's own process.
TEST(Win32IpcTransport, ClientConnectionsHaveNothingToFlushAndSeeTheServersProcess) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  EXPECT_TRUE(pair.client->Flush(In(0ms)));
  const IpcPeer peer = pair.client->Peer();
  EXPECT_EQ(peer.process_id, GetCurrentProcessId());
  EXPECT_EQ(peer.image_path, "");
  EXPECT_FALSE(peer.privileged);
}

TEST(Win32IpcTransport, ReadsStopAtTheBufferAndLoseNothing) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(WriteAll(*pair.client, "0123456789", In(kPatient)));

  std::array<char, 16> storage{};
  storage.fill('#');
  const std::span<char> window(storage.data() + 4, 3);
  std::string text;
  while (text.size() < 10) {
    const IoResult read = pair.server->Read(window, In(kPatient));
    ASSERT_EQ(read.status, Status::kDone);
    ASSERT_GE(read.bytes, 1u);
    ASSERT_LE(read.bytes, window.size());
    text.append(window.data(), read.bytes);
  }
  EXPECT_EQ(text, "0123456789");
  for (std::size_t i : {0u, 1u, 2u, 3u, 7u, 8u, 15u}) EXPECT_EQ(storage[i], '#') << i;
}

TEST(Win32IpcTransport, WritesReportHowMuchTheyTook) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  // A write may take only part of a large block; the rest goes in later writes.
  const std::string block(3 * 65536 + 17, 'w');
  const IoResult first = pair.server->Write(block, In(kPatient));
  ASSERT_EQ(first.status, Status::kDone);
  ASSERT_GE(first.bytes, 1u);
  ASSERT_LE(first.bytes, block.size());
  ASSERT_TRUE(WriteAll(*pair.server, std::string_view(block).substr(first.bytes), In(kPatient)));
  EXPECT_EQ(ReadUpTo(*pair.client, block.size(), In(kPatient)).text, block);
}

TEST(Win32IpcTransport, EmptyBuffers) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair.server->Read(std::span<char>(), In(kPatient)).status, Status::kError);
  const IoResult nothing = pair.server->Write(std::span<const char>(), In(kPatient));
  EXPECT_EQ(nothing.status, Status::kDone);
  EXPECT_EQ(nothing.bytes, 0u);
  // Neither disturbed the stream.
  ASSERT_TRUE(WriteAll(*pair.server, "z", In(kPatient)));
  EXPECT_EQ(ReadUpTo(*pair.client, 1, In(kPatient)).text, "z");
}

enum class Direction { kClientToServer, kServerToClient };

class LargeTransfer : public ::testing::TestWithParam<Direction> {};

TEST_P(LargeTransfer, Carries16MiBIntact) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  const bool upstream = GetParam() == Direction::kClientToServer;
  std::unique_ptr<IpcConnection>& sender = upstream ? pair.client : pair.server;
  std::unique_ptr<IpcConnection>& receiver = upstream ? pair.server : pair.client;

  constexpr std::size_t kSize = 16 * 1024 * 1024;
  std::string data(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  std::atomic<bool> sent{false};
  std::atomic<bool> flushed{false};
  std::thread writer([&] {
    sent = WriteAll(*sender, data, In(60s));
    // A server connection discards what the client has not read when it goes, so the server
    // waits for the client to close first, as the product does.
    flushed = sender->Flush(In(60s));
    sender.reset();
  });
  const Received received = ReadUpTo(*receiver, kSize, In(60s));
  // The client closes once it has the whole reply; the server sees the end after the data.
  const Status after = upstream ? ReadUpTo(*receiver, std::nullopt, In(60s)).last : Status::kEnd;
  if (!upstream) receiver.reset();
  writer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_TRUE(flushed.load());
  EXPECT_EQ(after, Status::kEnd);
  ASSERT_EQ(received.text.size(), kSize);
  EXPECT_TRUE(received.text == data);
}

INSTANTIATE_TEST_SUITE_P(Directions, LargeTransfer,
                         ::testing::Values(Direction::kClientToServer, Direction::kServerToClient),
                         [](const ::testing::TestParamInfo<Direction>& info) {
                           return info.param == Direction::kClientToServer ? "ClientToServer"
                                                                           : "ServerToClient";
                         });

// ---- Deadlines -----------------------------------------------------------------------------

TEST(Win32IpcTransport, ReadTimesOutWhileTheClientIsSilentAndLosesNothing) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  std::array<char, 8> buffer{};
  for (const auto wait : {0ms, 1ms, 200ms}) {
    const auto started = Clock::now();
    const IoResult read = pair.server->Read(buffer, In(wait));
    EXPECT_EQ(read.status, Status::kTimeout) << wait.count();
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_LT(Since(started), kHangBound);
  }
  // A deadline already gone is a time-out too, not a wait.
  EXPECT_EQ(pair.server->Read(buffer, Deadline::min()).status, Status::kTimeout);
  // The cancelled reads took nothing that arrives afterwards.
  ASSERT_TRUE(WriteAll(*pair.client, "after", In(kPatient)));
  EXPECT_EQ(ReadUpTo(*pair.server, 5, In(kPatient)).text, "after");
}

TEST(Win32IpcTransport, ReadWaitsForBytesThatArriveLater) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    WriteAll(*pair.client, "late", In(kPatient));
  });
  const Received received = ReadUpTo(*pair.server, 4, In(kPatient));
  late.join();
  EXPECT_EQ(received.text, "late");
}

TEST(Win32IpcTransport, ATricklingClientStillMeetsTheDeadline) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      if (!WriteAll(*pair.client, ".", In(kPatient))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  // One deadline for the whole request, as the server gives it.
  const auto started = Clock::now();
  const Received received = ReadUpTo(*pair.server, std::nullopt, In(300ms));
  const auto elapsed = Since(started);
  stop = true;
  trickle.join();
  EXPECT_EQ(received.last, Status::kTimeout);
  EXPECT_LT(elapsed, kHangBound);
  EXPECT_EQ(received.text, std::string(received.text.size(), '.'));
}

TEST(Win32IpcTransport, WriteTimesOutWhenTheReaderFallsBehindAndTheCountsStayTrue) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  // The pipe holds about a megabyte; past that, a write waits for the reader. Writing goes on
  // until two writes have timed out, so that a cancelled write sits between successful ones.
  const std::string block(65536, 'c');
  std::size_t written = 0;
  int timeouts = 0;
  const auto started = Clock::now();
  while (timeouts < 2 && written < 64u * 1024 * 1024 && Since(started) < kHangBound) {
    const IoResult result = pair.client->Write(block, In(150ms));
    if (result.status == Status::kTimeout) {
      EXPECT_EQ(result.bytes, 0u);
      ++timeouts;
      continue;
    }
    ASSERT_EQ(result.status, Status::kDone);
    ASSERT_GE(result.bytes, 1u);
    written += result.bytes;
  }
  ASSERT_EQ(timeouts, 2) << written;
  EXPECT_GE(written, block.size());
  // Exactly what the writes reported arrives: a write that timed out took nothing, and one that
  // took part of its block before the cancel said so.
  Received received;
  std::thread reader([&] { received = ReadUpTo(*pair.server, std::nullopt, In(kPatient)); });
  EXPECT_TRUE(WriteAll(*pair.client, "!", In(kPatient)));
  pair.client.reset();
  reader.join();
  EXPECT_EQ(received.last, Status::kEnd);
  EXPECT_EQ(received.text.size(), written + 1);
  EXPECT_TRUE(received.text == std::string(written, 'c') + "!");
}

// ---- Ends ----------------------------------------------------------------------------------

enum class Closer { kClient, kServer };
enum class Operation { kRead, kWrite };

struct EndCase {
  const char* name;
  Closer closer;
  Operation operation;
};

class EndOfConnection : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfConnection, IsReportedAsTheEndEveryTime) {
  const EndCase& c = GetParam();
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  std::unique_ptr<IpcConnection>& closing = c.closer == Closer::kClient ? pair.client : pair.server;
  IpcConnection& remaining = c.closer == Closer::kClient ? *pair.server : *pair.client;
  closing.reset();
  std::array<char, 8> buffer{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const IoResult result = c.operation == Operation::kRead
                                ? remaining.Read(buffer, In(kPatient))
                                : remaining.Write(std::string_view("data"), In(kPatient));
    EXPECT_EQ(result.status, Status::kEnd) << attempt;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndOfConnection,
    ::testing::Values(EndCase{"ServerReadsAfterClientClosed", Closer::kClient, Operation::kRead},
                      EndCase{"ServerWritesAfterClientClosed", Closer::kClient, Operation::kWrite},
                      EndCase{"ClientReadsAfterServerClosed", Closer::kServer, Operation::kRead},
                      EndCase{"ClientWritesAfterServerClosed", Closer::kServer, Operation::kWrite}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST(Win32IpcTransport, AWaitingReadEndsWhenTheClientCloses) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    pair.client.reset();
  });
  const auto started = Clock::now();
  std::array<char, 8> buffer{};
  const IoResult read = pair.server->Read(buffer, In(60s));
  closer.join();
  EXPECT_EQ(read.status, Status::kEnd);
  EXPECT_LT(Since(started), kHangBound);
}

TEST(Win32IpcTransport, DataSentBeforeTheCloseArrivesBeforeTheEnd) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(WriteAll(*pair.client, "last words", In(kPatient)));
  pair.client.reset();
  const Received received = ReadUpTo(*pair.server, std::nullopt, In(kPatient));
  EXPECT_EQ(received.text, "last words");
  EXPECT_EQ(received.last, Status::kEnd);
}

TEST(Win32IpcTransport, DestroyingAServerConnectionKeepsWhatTheClientHasNotReadYet) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  const std::string unread(512 * 1024, 'u');
  ASSERT_TRUE(WriteAll(*pair.server, unread, In(kPatient)));
  const auto started = Clock::now();
  pair.server.reset();
  EXPECT_LT(Since(started), kHangBound);
  // Closed, not disconnected: the client reads everything, then the end.
  const Received received = ReadUpTo(*pair.client, std::nullopt, In(kPatient));
  EXPECT_EQ(received.text, unread);
  EXPECT_EQ(received.last, Status::kEnd);
}

// ---- Flush ---------------------------------------------------------------------------------

enum class ClientAfterReply { kReadsLater, kAlreadyGone, kSendsMoreThenReads };

struct FlushCase {
  const char* name;
  ClientAfterReply client;
};

class ServerFlush : public ::testing::TestWithParam<FlushCase> {};

// One request per connection: once the server has written its reply, it closes, and the client
// finds the reply followed by the end, whenever it reads and whatever it does meanwhile.
TEST_P(ServerFlush, ReturnsAtOnceAndTheReplyOutlivesTheConnection) {
  const FlushCase& c = GetParam();
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  const std::string reply(4096, 'r');
  ASSERT_TRUE(WriteAll(*pair.server, reply, In(kPatient)));
  if (c.client == ClientAfterReply::kAlreadyGone) pair.client.reset();
  if (c.client == ClientAfterReply::kSendsMoreThenReads) {
    ASSERT_TRUE(WriteAll(*pair.client, "more", In(kPatient)));
  }
  // The deadline is far off, and still nothing is waited for.
  const auto started = Clock::now();
  EXPECT_TRUE(pair.server->Flush(In(600s)));
  EXPECT_LT(Since(started), kHangBound);
  pair.server.reset();
  if (!pair.client) return;
  const Received received = ReadUpTo(*pair.client, std::nullopt, In(kPatient));
  EXPECT_EQ(received.text, reply);
  EXPECT_EQ(received.last, Status::kEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFlush,
    ::testing::Values(FlushCase{"ClientReadsLater", ClientAfterReply::kReadsLater},
                      FlushCase{"ClientAlreadyGone", ClientAfterReply::kAlreadyGone},
                      FlushCase{"ClientSendsMoreThenReads", ClientAfterReply::kSendsMoreThenReads}),
    [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

// ---- Accept and Interrupt ------------------------------------------------------------------

TEST(Win32IpcTransport, InterruptEndsABlockedAcceptAndEveryLaterOne) {
  Win32IpcTransport transport;
  const std::string name = UniquePipeName();
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);
  AcceptResult first;
  std::thread waiting([&] { first = listener->Accept(); });
  // Wait until the instance exists, so that the interrupt meets an Accept that is waiting.
  const auto deadline = Clock::now() + kHangBound;
  while (!WaitNamedPipeW(Utf8ToWide(name).value().c_str(), 1) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto interrupted_at = Clock::now();
  listener->Interrupt();
  waiting.join();
  EXPECT_LT(Since(interrupted_at), kHangBound);
  EXPECT_EQ(first.status, AcceptResult::Status::kInterrupted);
  EXPECT_EQ(first.connection, nullptr);

  const auto later_at = Clock::now();
  EXPECT_EQ(listener->Accept().status, AcceptResult::Status::kInterrupted);
  EXPECT_EQ(listener->Accept().status, AcceptResult::Status::kInterrupted);
  EXPECT_LT(Since(later_at), kHangBound);
  // The interrupted wait closed its instance: nobody is left listening.
  const ConnectResult connected = transport.Connect(name, 0ms);
  EXPECT_EQ(connected.connection, nullptr);
  EXPECT_TRUE(connected.timed_out);
}

TEST(Win32IpcTransport, InterruptBeforeAcceptCreatesNoInstance) {
  Win32IpcTransport transport;
  const std::string name = UniquePipeName();
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);
  listener->Interrupt();
  listener->Interrupt();  // twice is harmless
  EXPECT_EQ(listener->Accept().status, AcceptResult::Status::kInterrupted);
  const ConnectResult connected = transport.Connect(name, 0ms);
  EXPECT_EQ(connected.connection, nullptr);
  EXPECT_EQ(connected.system_error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(Win32IpcTransport, InterruptLeavesAcceptedConnectionsWorking) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  pair.listener->Interrupt();
  ASSERT_TRUE(WriteAll(*pair.client, "still", In(kPatient)));
  EXPECT_EQ(ReadUpTo(*pair.server, 5, In(kPatient)).text, "still");
}

TEST(Win32IpcTransport, TwoClientsOneAfterAnother) {
  Win32IpcTransport transport;
  const std::string name = UniquePipeName();
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);
  std::vector<std::string> requests;
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      AcceptResult accepted = listener->Accept();
      if (accepted.status != AcceptResult::Status::kConnected) return;
      requests.push_back(ReadUpTo(*accepted.connection, 8, In(kPatient)).text);
      WriteAll(*accepted.connection, "reply-" + std::to_string(i), In(kPatient));
      accepted.connection->Flush(In(kPatient));
    }
  });
  std::vector<std::string> replies;
  for (const char* request : {"client-A", "client-B"}) {
    ConnectResult connected = transport.Connect(name, kPatient);
    if (!connected.connection) break;
    WriteAll(*connected.connection, request, In(kPatient));
    // The reply's length is known, as in the real protocol; closing then ends the server's flush.
    replies.push_back(ReadUpTo(*connected.connection, 7, In(kPatient)).text);
  }
  listener->Interrupt();
  server.join();
  EXPECT_EQ(requests, (std::vector<std::string>{"client-A", "client-B"}));
  EXPECT_EQ(replies, (std::vector<std::string>{"reply-0", "reply-1"}));
}

// ---- Connect -------------------------------------------------------------------------------

class MissingEndpoint : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(MissingEndpoint, TimesOut) {
  Win32IpcTransport transport;
  const auto started = Clock::now();
  const ConnectResult connected = transport.Connect(UniquePipeName(), GetParam());
  EXPECT_EQ(connected.connection, nullptr);
  EXPECT_TRUE(connected.timed_out);
  EXPECT_EQ(connected.system_error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_LT(Since(started), kHangBound);
}

// Zero and negative time-outs make one attempt; the minimum must not wrap to a long wait.
INSTANTIATE_TEST_SUITE_P(Timeouts, MissingEndpoint,
                         ::testing::Values(300ms, 0ms, -5ms, std::chrono::milliseconds::min()),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& info) {
                           const auto ms = info.param.count();
                           if (info.param == std::chrono::milliseconds::min()) return "Minimum"s;
                           if (ms < 0) return "Negative"s;
                           return ms == 0 ? "Zero"s : "Ms" + std::to_string(ms);
                         });

TEST(Win32IpcTransport, ConnectSucceedsOnceAListenerAppears) {
  Win32IpcTransport transport;
  const std::string name = UniquePipeName();
  ConnectResult connected;
  std::thread client([&] { connected = transport.Connect(name, kPatient); });
  std::this_thread::sleep_for(300ms);
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);
  AcceptResult accepted;
  {
    Acceptor acceptor(*listener);
    client.join();
    ASSERT_NE(connected.connection, nullptr) << connected.system_error;
    accepted = acceptor.Take();
  }
  ASSERT_EQ(accepted.status, AcceptResult::Status::kConnected);
  ASSERT_TRUE(WriteAll(*connected.connection, "hi", In(kPatient)));
  EXPECT_EQ(ReadUpTo(*accepted.connection, 2, In(kPatient)).text, "hi");
}

// A pipe with no instance at all is waited for only while the caller's check says a server may
// still come (a service that starts); otherwise the answer comes at once.
TEST(Win32IpcTransport, AMissingPipeIsWaitedForOnlyWhileAServerMayAppear) {
  Win32IpcTransport transport;
  int asked = 0;
  const ConnectResult absent = transport.Connect(UniquePipeName(), kPatient, [&] {
    ++asked;
    return false;
  });
  EXPECT_EQ(absent.connection, nullptr);
  EXPECT_TRUE(absent.server_absent);
  EXPECT_FALSE(absent.timed_out);
  EXPECT_EQ(absent.system_error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(asked, 1);

  const std::string name = UniquePipeName();
  std::mutex mutex;
  std::condition_variable changed;
  int looked = 0;
  ConnectResult connected;
  std::thread client([&] {
    connected = transport.Connect(name, kPatient, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++looked;
      changed.notify_all();
      return true;
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatient, [&] { return looked >= 2; }));
  }
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);
  {
    Acceptor acceptor(*listener);
    client.join();
    ASSERT_NE(connected.connection, nullptr) << connected.system_error;
    EXPECT_EQ(acceptor.Take().status, AcceptResult::Status::kConnected);
  }
  EXPECT_FALSE(connected.server_absent);
}

// A pipe that exists has its server: the check is not even asked.
TEST(Win32IpcTransport, AnExistingPipeIsConnectedWithoutAskingTheCheck) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  int asked = 0;
  const ConnectResult second = transport.Connect(pair.name, kPatient, [&] {
    ++asked;
    return false;
  });
  EXPECT_NE(second.connection, nullptr) << second.system_error;
  EXPECT_EQ(asked, 0);
}

TEST(Win32IpcTransport, TheNextClientConnectsWhileThePreviousOneIsServed) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  // The first client is still being served, and the next one is let in at once.
  const ConnectResult second = transport.Connect(pair.name, 0ms);
  ASSERT_NE(second.connection, nullptr) << second.system_error;
  ASSERT_TRUE(WriteAll(*second.connection, "queued", In(kPatient)));

  ASSERT_TRUE(WriteAll(*pair.client, "first", In(kPatient)));
  EXPECT_EQ(ReadUpTo(*pair.server, 5, In(kPatient)).text, "first");
  pair.server.reset();

  // Its turn: it was connected all along, and its request waited in the pipe.
  AcceptResult accepted = pair.listener->Accept();
  ASSERT_EQ(accepted.status, AcceptResult::Status::kConnected) << accepted.system_error;
  EXPECT_EQ(ReadUpTo(*accepted.connection, 6, In(kPatient)).text, "queued");
  ASSERT_TRUE(WriteAll(*accepted.connection, "yours", In(kPatient)));
  EXPECT_EQ(ReadUpTo(*second.connection, 5, In(kPatient)).text, "yours");
}

TEST(Win32IpcTransport, AClientThatLeftBeforeItsTurnIsReportedAsLost) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  ConnectResult gone = transport.Connect(pair.name, 0ms);
  ASSERT_NE(gone.connection, nullptr) << gone.system_error;
  gone.connection.reset();
  pair.server.reset();
  const AcceptResult lost = pair.listener->Accept();
  EXPECT_EQ(lost.status, AcceptResult::Status::kClientLost);
  EXPECT_EQ(lost.connection, nullptr);
  // And the listener goes on with the next one.
  AcceptResult next;
  {
    Acceptor acceptor(*pair.listener);
    const ConnectResult client = transport.Connect(pair.name, kPatient);
    ASSERT_NE(client.connection, nullptr) << client.system_error;
    next = acceptor.Take();
  }
  EXPECT_EQ(next.status, AcceptResult::Status::kConnected);
}

// ---- Access checks as Windows makes them ---------------------------------------------------

const GENERIC_MAPPING kFileMapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                   FILE_ALL_ACCESS};

// What CreateNamedPipeW asks for on a further instance of a duplex pipe; Windows grants the
// instance only if the pipe's access list allows all of it.
constexpr ACCESS_MASK kServerInstanceAccess =
    FILE_GENERIC_READ | FILE_GENERIC_WRITE | SYNCHRONIZE | FILE_CREATE_PIPE_INSTANCE;

// This thread's own identity as an access check needs it (an impersonation token).
TestHandle OwnToken() {
  if (!ImpersonateSelf(SecurityImpersonation)) return TestHandle();
  HANDLE raw = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  RevertToSelf();
  return TestHandle(opened ? raw : nullptr);
}

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string utf8 = WideToUtf8(text);
  LocalFree(text);
  return utf8;
}

std::string OwnSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "?";
  TestHandle token(raw);
  std::array<std::uintptr_t, 128> user{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), sizeof(user), &size)) return "?";
  return SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// Whether `token` is granted all of `desired` by a descriptor that has an owner and a group.
// Fails the test if the check itself cannot be made.
bool Granted(PSECURITY_DESCRIPTOR descriptor, HANDLE token, ACCESS_MASK desired) {
  GENERIC_MAPPING mapping = kFileMapping;
  MapGenericMask(&desired, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof(privileges);
  DWORD granted_access = 0;
  BOOL status = FALSE;
  if (!AccessCheck(descriptor, token, desired, &mapping, &privileges, &privileges_size,
                   &granted_access, &status)) {
    ADD_FAILURE() << "AccessCheck failed: " << GetLastError();
    return false;
  }
  return status != FALSE;
}

// ---- The name is never shared ---------------------------------------------------------------

// Creates real instances, with the rules Windows applies and Wine leaves out: an instance that
// asks to be the first fails with ERROR_ACCESS_DENIED while another process holds the name, and
// a further instance is refused the same way unless the pipe's access list grants this thread
// everything a server instance asks for. Every creation is recorded with the number of the
// pipe's instances it found alive, itself included.
class WindowsInstanceRules {
 public:
  struct Creation {
    bool first = false;
    DWORD error = ERROR_SUCCESS;
    DWORD instances = 0;  // with ERROR_SUCCESS
  };

  WindowsInstanceRules() : token_(OwnToken()) {}

  Win32IpcTransport::InstanceCreator Creator() {
    return [this](const std::wstring& name, bool first) -> HANDLE {
      std::lock_guard<std::mutex> lock(mutex_);
      Creation& creation = creations_.emplace_back();
      creation.first = first;
      const auto refuse = [&](DWORD error) {
        creation.error = error;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
      };
      if (first && held_by_another_) return refuse(ERROR_ACCESS_DENIED);
      if (fail_next_ != ERROR_SUCCESS)
        return refuse(std::exchange(fail_next_, static_cast<DWORD>(ERROR_SUCCESS)));
      const HANDLE pipe = CreateServerPipeInstance(name, first);
      if (pipe == INVALID_HANDLE_VALUE) return refuse(GetLastError());
      if (!first && !MayCreateAnother(pipe)) {
        CloseHandle(pipe);
        return refuse(ERROR_ACCESS_DENIED);
      }
      if (!GetNamedPipeHandleStateW(pipe, nullptr, &creation.instances, nullptr, nullptr, nullptr,
                                    0)) {
        ADD_FAILURE() << "GetNamedPipeHandleStateW failed: " << GetLastError();
      }
      return pipe;
    };
  }
  void HeldByAnother(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_by_another_ = held;
  }
  void FailNext(DWORD error) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_next_ = error;
  }
  std::vector<bool> Requests() {
    std::vector<bool> firsts;
    for (const Creation& creation : Creations()) firsts.push_back(creation.first);
    return firsts;
  }
  std::vector<Creation> Creations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return creations_;
  }

 private:
  // The pipe's access list (the same for every instance) judged for this thread.
  bool MayCreateAnother(HANDLE pipe) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(
            pipe, SE_KERNEL_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
      ADD_FAILURE() << "GetSecurityInfo failed";
      return false;
    }
    std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
    if (!token_.valid()) {
      ADD_FAILURE() << "no token of this thread";
      return false;
    }
    return Granted(descriptor, token_.get(), kServerInstanceAccess);
  }

  TestHandle token_;
  std::mutex mutex_;
  bool held_by_another_ = false;
  DWORD fail_next_ = ERROR_SUCCESS;
  std::vector<Creation> creations_;
};

TEST(Win32IpcTransport, AListenerThatFindsItsNameTakenServesNothing) {
  WindowsInstanceRules rules;
  rules.HeldByAnother(true);
  Win32IpcTransport transport(rules.Creator());
  const std::string name = UniquePipeName();
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const AcceptResult taken = listener->Accept();
    EXPECT_EQ(taken.status, AcceptResult::Status::kEndpointTaken) << attempt;
    EXPECT_EQ(taken.system_error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED)) << attempt;
  }
  // It never settles for an instance beside the stranger's.
  EXPECT_EQ(rules.Requests(), (std::vector<bool>{true, true}));

  // Once the name is free, it is taken as the first instance and served.
  rules.HeldByAnother(false);
  AcceptResult accepted;
  {
    Acceptor acceptor(*listener);
    const ConnectResult client = transport.Connect(name, kPatient);
    ASSERT_NE(client.connection, nullptr) << client.system_error;
    accepted = acceptor.Take();
  }
  EXPECT_EQ(accepted.status, AcceptResult::Status::kConnected);
}

TEST(Win32IpcTransport, OnlyAnInstanceWithoutAnyOtherOfOursAsksToBeTheFirst) {
  WindowsInstanceRules rules;
  Win32IpcTransport transport(rules.Creator());
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  // The first, then the next one at once, while the first client still holds its instance.
  EXPECT_EQ(rules.Requests(), (std::vector<bool>{true, false}));

  // A failed replacement leaves the name to the connection alone; once that is gone too, the
  // next instance must be the name's first again.
  ConnectResult second = transport.Connect(pair.name, 0ms);
  ASSERT_NE(second.connection, nullptr);
  pair.server.reset();
  rules.FailNext(ERROR_NOT_ENOUGH_MEMORY);
  AcceptResult accepted = pair.listener->Accept();
  ASSERT_EQ(accepted.status, AcceptResult::Status::kConnected);
  EXPECT_EQ(rules.Requests(), (std::vector<bool>{true, false, false}));
  accepted.connection.reset();
  second.connection.reset();
  {
    Acceptor acceptor(*pair.listener);
    const ConnectResult third = transport.Connect(pair.name, kPatient);
    ASSERT_NE(third.connection, nullptr) << third.system_error;
    accepted = acceptor.Take();
  }
  EXPECT_EQ(accepted.status, AcceptResult::Status::kConnected);
  EXPECT_EQ(rules.Requests(), (std::vector<bool>{true, false, false, true, false}));
}

// What another program gets when it asks for the name as a pipe's first instance:
// ERROR_ACCESS_DENIED while any instance of that name exists, as Windows documents for
// FILE_FLAG_FIRST_PIPE_INSTANCE, and ERROR_SUCCESS when the name was free. Wine makes the
// instance regardless; the answer is then Windows', from the number of instances the new one
// joined. The instance made is closed again at once.
DWORD SquatterAttempt(const std::string& name) {
  const std::wstring wide = Utf8ToWide(name).value();
  const HANDLE pipe = CreateNamedPipeW(
      wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return GetLastError();
  TestHandle held(pipe);
  DWORD instances = 0;
  if (!GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0)) {
    return GetLastError();
  }
  return instances > 1 ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

struct LostClientCase {
  const char* name;
  DWORD replacement_error;  // the creation of the lost instance's replacement fails with this
};

class LostClient : public ::testing::TestWithParam<LostClientCase> {};

// A client that connects and leaves before its turn must not free the name, even for the pause
// the server makes before it accepts again: in that moment anybody could take it for good.
TEST_P(LostClient, LeavesTheNameHeldAndTheNextClientIsServed) {
  WindowsInstanceRules rules;
  Win32IpcTransport transport(rules.Creator());
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  ConnectResult gone = transport.Connect(pair.name, 0ms);
  ASSERT_NE(gone.connection, nullptr) << gone.system_error;
  gone.connection.reset();
  pair.server.reset();
  rules.FailNext(GetParam().replacement_error);
  const AcceptResult lost = pair.listener->Accept();
  ASSERT_EQ(lost.status, AcceptResult::Status::kClientLost) << lost.system_error;

  EXPECT_EQ(SquatterAttempt(pair.name), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  AcceptResult next;
  {
    Acceptor acceptor(*pair.listener);
    const ConnectResult client = transport.Connect(pair.name, kPatient);
    ASSERT_NE(client.connection, nullptr) << client.system_error;
    next = acceptor.Take();
    ASSERT_EQ(next.status, AcceptResult::Status::kConnected) << next.system_error;
    ASSERT_TRUE(WriteAll(*client.connection, "next", In(kPatient)));
    EXPECT_EQ(ReadUpTo(*next.connection, 4, In(kPatient)).text, "next");
  }

  // Only the very first instance found the name free; every later one that was made found
  // another of the listener's alive beside it.
  const std::vector<WindowsInstanceRules::Creation> creations = rules.Creations();
  ASSERT_GE(creations.size(), 3u);
  EXPECT_TRUE(creations[0].first);
  EXPECT_EQ(creations[0].instances, 1u);
  for (std::size_t i = 1; i < creations.size(); ++i) {
    EXPECT_FALSE(creations[i].first) << i;
    if (creations[i].error == ERROR_SUCCESS) {
      EXPECT_GE(creations[i].instances, 2u) << i;
    }
  }
  if (GetParam().replacement_error != ERROR_SUCCESS) {
    EXPECT_EQ(creations[2].error, GetParam().replacement_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replacement, LostClient,
    ::testing::Values(LostClientCase{"MadeBeforeTheLostInstanceCloses", ERROR_SUCCESS},
                      LostClientCase{"UnavailableSoTheInstanceIsUsedAgain",
                                     ERROR_NOT_ENOUGH_MEMORY}),
    [](const ::testing::TestParamInfo<LostClientCase>& info) { return info.param.name; });

// This test's account is not SYSTEM, as a service run from a console is not: Windows makes the
// next instance only if the access list lets its creator have it.
TEST(Win32IpcTransport, AServerThatIsNotSystemMakesItsNextInstance) {
  WindowsInstanceRules rules;
  Win32IpcTransport transport(rules.Creator());
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  const std::vector<WindowsInstanceRules::Creation> creations = rules.Creations();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[1].error, static_cast<DWORD>(ERROR_SUCCESS));
  const ConnectResult second = transport.Connect(pair.name, 0ms);
  EXPECT_NE(second.connection, nullptr) << second.system_error;
}

// ---- Security and peers --------------------------------------------------------------------

// Windows stores an entry's generic rights as the file rights they stand for; Wine stores them
// as given. Mapping both makes them comparable.
ACCESS_MASK FileRights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

// Opens the pipe as a plain client would, to reach what the transport does not hand out.
HANDLE OpenPipeByHand(const std::string& name) {
  const std::wstring wide = Utf8ToWide(name).value();
  const auto deadline = Clock::now() + kPatient;
  for (;;) {
    const HANDLE pipe =
        CreateFileW(wide.c_str(), kClientPipeAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || Clock::now() >= deadline) return pipe;
    std::this_thread::sleep_for(10ms);
  }
}

struct CreatorCase {
  const char* name;
  std::wstring creator;
  bool extra_entry;     // the creator gets an entry of its own
  bool this_may_serve;  // this test's account may make further instances
};

// The access list is judged as Windows judges it, for this test's account, whatever Wine itself
// would enforce.
TEST(Win32IpcTransport, BesidesSystemOnlyThePipesCreatorMayMakeInstances) {
  const std::string own = OwnSid();
  ASSERT_NE(own, "?");
  const std::wstring own_wide = Utf8ToWide(own).value();
  const bool own_is_system = own == "S-1-5-18";
  const std::vector<CreatorCase> cases = {
      {"the service, as SYSTEM", L"S-1-5-18", false, own_is_system},
      {"this account", own_wide, !own_is_system, true},
      {"another account", L"S-1-5-21-1004336348-1177238915-682003330-1001", true, own_is_system},
      {"text that is not a SID", L"S-1-5-18)(A;;GA;;;WD", false, own_is_system},
      {"nobody known", L"", false, own_is_system},
  };
  TestHandle token = OwnToken();
  ASSERT_TRUE(token.valid()) << GetLastError();
  for (const CreatorCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::wstring security = ServerPipeSecurity(test.creator, true);
    const std::wstring service(kServerPipeSecurity);
    EXPECT_EQ(security,
              test.extra_entry ? service + L"(A;;GRGW;;;" + test.creator + L")" : service);
    // Owned by the creator instead: the same entries.
    const std::wstring owned_by_creator = ServerPipeSecurity(test.creator, false);
    EXPECT_EQ(L"O:BA" + owned_by_creator, security);

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        security.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << GetLastError();
    std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
    EXPECT_EQ(Granted(descriptor, token.get(), kServerInstanceAccess), test.this_may_serve);
    EXPECT_EQ(Granted(descriptor, token.get(), FILE_CREATE_PIPE_INSTANCE), test.this_may_serve);
    EXPECT_TRUE(Granted(descriptor, token.get(), kClientPipeAccess));
  }
}

TEST(Win32IpcTransport, PipeCarriesItsAccessList) {
  Win32IpcTransport transport;
  const std::string name = UniquePipeName();
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);
  Acceptor acceptor(*listener);
  TestHandle client(OpenPipeByHand(name));
  ASSERT_TRUE(client.valid()) << GetLastError();
  AcceptResult accepted = acceptor.Take();
  ASSERT_EQ(accepted.status, AcceptResult::Status::kConnected);

  // Read access includes reading the security descriptor.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(client.get(), SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(dacl, nullptr);
  EXPECT_EQ(SidText(owner), "S-1-5-32-544");  // Administrators

  std::vector<std::pair<std::string, ACCESS_MASK>> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    entries.emplace_back(SidText(const_cast<DWORD*>(&allowed->SidStart)),
                         FileRights(allowed->Mask));
  }
  // Users read and write data; only SYSTEM and the pipe's creator (this test's account, which
  // is not SYSTEM) may create instances of the pipe.
  const std::string creator = OwnSid();
  const ACCESS_MASK user_rights = FileRights(GENERIC_READ) | FILE_WRITE_DATA;
  std::vector<std::pair<std::string, ACCESS_MASK>> expected = {
      {"S-1-5-18", FileRights(GENERIC_ALL)},  // LocalSystem
      {"S-1-5-32-545", user_rights},          // Users
      {"S-1-5-11", user_rights},              // Authenticated Users
  };
  if (creator != "S-1-5-18")
    expected.emplace_back(creator, FileRights(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(entries, expected);
  for (const auto& [sid, rights] : entries) {
    if (sid == "S-1-5-18" || sid == creator) continue;
    EXPECT_EQ(rights & FILE_CREATE_PIPE_INSTANCE, 0u) << sid;
    EXPECT_EQ(rights & kClientPipeAccess & ~GENERIC_READ,
              static_cast<ACCESS_MASK>(FILE_WRITE_DATA));
  }

  TestHandle token = OwnToken();
  ASSERT_TRUE(token.valid()) << GetLastError();
  PSECURITY_DESCRIPTOR full = nullptr;
  ASSERT_EQ(GetSecurityInfo(
                client.get(), SE_KERNEL_OBJECT,
                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                nullptr, nullptr, nullptr, nullptr, &full),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, decltype(&LocalFree)> held_full(full, &LocalFree);
  // What the system grants the creator: everything its next server instance asks for.
  EXPECT_TRUE(Granted(full, token.get(), kClientPipeAccess));
  EXPECT_TRUE(Granted(full, token.get(), kServerInstanceAccess));

  // What it grants any other logged-on user: the same descriptor judged for this test's account
  // without the creator's own entry. The client's rights, but neither instance creation nor the
  // whole of generic write, which includes it.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL full_dacl = nullptr;
  PSID full_owner = nullptr;
  PSID full_group = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(full, &present, &full_dacl, &defaulted));
  ASSERT_TRUE(present && full_dacl != nullptr);
  ASSERT_TRUE(GetSecurityDescriptorOwner(full, &full_owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorGroup(full, &full_group, &defaulted));
  std::vector<std::uintptr_t> others_storage(full_dacl->AclSize / sizeof(std::uintptr_t) + 1);
  auto* others = reinterpret_cast<PACL>(others_storage.data());
  ASSERT_TRUE(InitializeAcl(others, full_dacl->AclSize, ACL_REVISION)) << GetLastError();
  for (DWORD i = 0; i < full_dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(full_dacl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (SidText(const_cast<DWORD*>(&allowed->SidStart)) == creator && creator != "S-1-5-18")
      continue;
    ASSERT_TRUE(AddAce(others, ACL_REVISION, MAXDWORD, ace, allowed->Header.AceSize))
        << GetLastError();
  }
  SECURITY_DESCRIPTOR for_others{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&for_others, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&for_others, full_owner, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorGroup(&for_others, full_group, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&for_others, TRUE, others, FALSE));
  EXPECT_TRUE(Granted(&for_others, token.get(), kClientPipeAccess));
  EXPECT_FALSE(Granted(&for_others, token.get(), FILE_CREATE_PIPE_INSTANCE));
  EXPECT_FALSE(Granted(&for_others, token.get(), GENERIC_WRITE));
}

bool TokenIsPrivileged(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  TestHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
      elevation.TokenIsElevated != 0) {
    return true;
  }
  std::array<std::uintptr_t, 128> user{};
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), sizeof(user), &size)) return false;
  return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid);
}

TEST(Win32IpcTransport, PeerOfAClientInThisProcess) {
  Win32IpcTransport transport;
  Pair pair = Connected(transport);
  ASSERT_TRUE(pair.ok());
  std::wstring own(32768, L'\0');
  own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  const IpcPeer peer = pair.server->Peer();
  EXPECT_EQ(peer.process_id, GetCurrentProcessId());
  EXPECT_EQ(peer.image_path, WideToUtf8(own));
  // Wine reports every process as elevated; Windows tells the truth about the test's account.
  EXPECT_EQ(peer.privileged, TokenIsPrivileged(GetCurrentProcess()));
  // Asking again gives the same answer.
  const IpcPeer again = pair.server->Peer();
  EXPECT_EQ(again.process_id, peer.process_id);
  EXPECT_EQ(again.image_path, peer.image_path);
  EXPECT_EQ(again.privileged, peer.privileged);
}

TEST(Win32IpcTransport, PeerOfAClientProcessStaysKnownAfterItLeft) {
  Win32IpcTransport transport;
  const std::string name = UniquePipeName();
  std::unique_ptr<IpcListener> listener = transport.Listen(name);
  ASSERT_NE(listener, nullptr);
  const std::string program = FixtureProgram("corvane_pipe_client");
  Win32ProcessLauncher launcher;
  LaunchOutcome launched = launcher.Launch(
      LaunchRequest{Quoted(program) + " " + name + " hello 7", OutputCapture::kStdoutOnly});
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  ASSERT_NE(out, nullptr);

  AcceptResult accepted;
  {
    Acceptor acceptor(*listener);
    accepted = acceptor.Take();
  }
  ASSERT_EQ(accepted.status, AcceptResult::Status::kConnected) << accepted.system_error;
  IpcConnection& server = *accepted.connection;
  const IpcPeer peer = server.Peer();
  EXPECT_EQ(peer.process_id, launched.process->Id());
  EXPECT_EQ(peer.image_path, program);
  TestHandle child(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, launched.process->Id()));
  ASSERT_TRUE(child.valid());
  EXPECT_EQ(peer.privileged, TokenIsPrivileged(child.get()));

  EXPECT_EQ(ReadUpTo(server, 5, In(kPatient)).text, "hello");
  ASSERT_TRUE(WriteAll(server, "welcome", In(kPatient)));
  EXPECT_TRUE(server.Flush(In(kPatient)));
  EXPECT_EQ(Drain(*out).text, "welcome");
  ASSERT_TRUE(launched.process->WaitForExit(kPatient));
  EXPECT_EQ(launched.process->ExitCode(), 0u);

  // Still the same process, though it has ended.
  const IpcPeer after = server.Peer();
  EXPECT_EQ(after.process_id, peer.process_id);
  EXPECT_EQ(after.image_path, peer.image_path);
}

}  // namespace
}  // namespace corvane::platform::win32
