/*
 * Tests the IPC server: command dispatch and its log lines, handling of start payloads, peer
 * checks, the install-folder policy, and serving over the platform's real transport. ClientScript
 * plays a client inside the process: HandleIpcClient consumes its scripted request, and the tests
 * decode the reply block it recorded. IpcServerTest puts scripted proxy and TUN sessions into a
 * VpnEngine and collects every log line through a scoped sink. The transport tests run
 * RunIpcServer on a thread and have to call RequestStop before joining it. ScriptedListener drives
 * the accept loop directly so that failure logging can be checked.
 */
#include "corvane/service/ipc_server.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "corvane/engine/tunnel_log.h"
#include "corvane/platform/platform.h"
#include "corvane/service/ipc_protocol.h"
#include "fake_sessions.h"
#include "ipc_test_endpoint.h"
#include "test_environment.h"

namespace corvane::service {
namespace {

using platform::IoResult;
using std::chrono::milliseconds;

// A client as the server sees it: scripted request bytes, then either the end of the
// connection or silence until the deadline; the reply is recorded.
class ClientScript final : public platform::IpcConnection {
 public:
  // silent_after picks a timeout instead of the end once the request is used up. peer is what
  // Peer() hands to the server's policy.
  explicit ClientScript(std::string request, bool silent_after = false, platform::IpcPeer peer = {})
      : request_(std::move(request)), silent_after_(silent_after), peer_(std::move(peer)) {}
  // Unlike ScriptedConnection, the whole remaining request is delivered as fast as the buffer
  // allows.
  IoResult Read(std::span<char> buffer, platform::Deadline) override {
    if (request_.empty())
      return {silent_after_ ? IoResult::Status::kTimeout : IoResult::Status::kEnd, 0};
    const std::size_t n = std::min(buffer.size(), request_.size());
    std::copy_n(request_.begin(), n, buffer.begin());
    request_.erase(0, n);
    return {IoResult::Status::kDone, n};
  }
  // Every write is accepted in full.
  IoResult Write(std::span<const char> data, platform::Deadline) override {
    reply.append(data.data(), data.size());
    return {IoResult::Status::kDone, data.size()};
  }
  // Flushes are counted so that tests can check a broken request was not flushed.
  bool Flush(platform::Deadline) override {
    ++flushes;
    return true;
  }
  platform::IpcPeer Peer() override { return peer_; }

  // The reply block's text, or nullopt when nothing (or no whole block) was written.
  std::optional<std::string> ReplyText() const {
    if (reply.size() < 4) return std::nullopt;
    char length[4];
    std::copy_n(reply.begin(), 4, length);
    // The prefix must match the remaining byte count exactly, so extra or missing bytes give
    // nullopt. For example, "OK" needs 4 + 2 = 6 bytes.
    if (reply.size() != 4 + ipc::DecodeLength(length)) return std::nullopt;
    return reply.substr(4);
  }

  std::string reply;
  int flushes = 0;

 private:
  std::string request_;
  bool silent_after_;
  platform::IpcPeer peer_;
};

// The fixture calls HandleIpcClient directly, so this listener only has to satisfy the IpcServer
// constructor.
class NeverAccepts final : public platform::IpcListener {
 public:
  platform::AcceptResult Accept() override { return {}; }
  void Interrupt() override {}
};

class IpcServerTest : public ::testing::Test {
 protected:
  // The raw pointers stay with the fixture after ownership passes to the engine, so tests can
  // script and inspect sessions the engine owns. They remain valid while engine_ lives. The null
  // peer policy lets default peers be served.
  IpcServerTest()
      : proxy_(new testing::ScriptedProxySession()),
        tun_(new testing::ScriptedTunSession()),
        engine_(std::unique_ptr<ProxySession>(proxy_), std::unique_ptr<TunSession>(tun_)),
        server_(listener_, engine_, nullptr) {}

  // A missing or incomplete reply becomes "<no reply>", so it shows up as a string mismatch
  // instead of an exception.
  std::string Serve(const std::string& request) {
    ClientScript client(request);
    server_.HandleIpcClient(client);
    return client.ReplyText().value_or("<no reply>");
  }

  std::vector<std::string> log_;
  // Declared after log_, so the vector exists before the first line arrives and is destroyed after
  // the sink.
  ScopedTunnelLogSink log_sink_{[this](std::string_view line) { log_.emplace_back(line); }};
  testing::ScriptedProxySession* proxy_;
  testing::ScriptedTunSession* tun_;
  VpnEngine engine_;
  NeverAccepts listener_;
  IpcServer server_;
};

TEST_F(IpcServerTest, PingAndStatus) {
  // The ping payload is ignored. Every command logs a "received" line, but only ping logs a second
  // line.
  EXPECT_EQ(Serve(ipc::EncodeRequest(1, "ignored")), "OK");
  EXPECT_EQ(Serve(ipc::EncodeRequest(4, "")), "OK running=0 tunnel=0 up=0 down=0");
  EXPECT_EQ(log_, (std::vector<std::string>{"IPC server command 1 received", "IPC ping",
                                            "IPC server command 4 received"}));
}

TEST_F(IpcServerTest, StartInBothModesAndStop) {
  // These counters are reported byte for byte in the status text.
  tun_->uplink = 1048576;
  tun_->downlink = 5242880;
  tun_->ready = true;
  EXPECT_EQ(Serve(ipc::EncodeRequest(2, ipc::EncodeStartPayload(false, "{\"tun\":1}"))), "OK");
  EXPECT_EQ(tun_->started_with, std::vector<std::string>{"{\"tun\":1}"});
  // Asking twice gives the same numbers, so reading the stats neither consumes nor resets them.
  EXPECT_EQ(Serve(ipc::EncodeRequest(4, "")), "OK running=1 tunnel=1 up=1048576 down=5242880");
  EXPECT_EQ(Serve(ipc::EncodeRequest(4, "")), "OK running=1 tunnel=1 up=1048576 down=5242880");

  EXPECT_EQ(Serve(ipc::EncodeRequest(2, ipc::EncodeStartPayload(true, "{\"proxy\":1}"))), "OK");
  // Switching to proxy mode stops the running TUN session exactly once before starting the proxy.
  EXPECT_EQ(tun_->stops, 1) << "a start stops the running session first";
  EXPECT_EQ(proxy_->started_with, std::vector<std::string>{"{\"proxy\":1}"});

  log_.clear();
  EXPECT_EQ(Serve(ipc::EncodeRequest(3, "")), "OK");
  EXPECT_EQ(proxy_->stops, 1);
  // A stop stops the proxy session normally and also force-stops the TUN session.
  EXPECT_EQ(tun_->force_stops, 1);
  EXPECT_EQ(Serve(ipc::EncodeRequest(4, "")), "OK running=0 tunnel=0 up=0 down=0");
  // The log was cleared above, so only the stop and status lines remain.
  EXPECT_EQ(log_, (std::vector<std::string>{"IPC server command 3 received", "IPC stop",
                                            "IPC server command 4 received"}));
}

TEST_F(IpcServerTest, TheStatusNamesTheSocksPortOnlyWhileAProxySessionKnowsIt) {
  const std::string status = ipc::EncodeRequest(4, "");
  proxy_->uplink = 7;
  proxy_->downlink = 8;
  ASSERT_EQ(Serve(ipc::EncodeRequest(2, ipc::EncodeStartPayload(true, "{}"))), "OK");
  // socks_port is still zero here, so no socks member is sent.
  EXPECT_EQ(Serve(status), "OK running=1 tunnel=1 up=7 down=8") << "the port is not known yet";
  proxy_->socks_port = 10807;
  EXPECT_EQ(Serve(status), "OK running=1 tunnel=1 up=7 down=8 socks=10807");
  ipc::StatusPayload parsed;
  std::string error;
  ASSERT_TRUE(ipc::ParseStatusResponse(Serve(status), parsed, error)) << error;
  EXPECT_EQ(parsed.socks_port, 10807);

  ASSERT_EQ(Serve(ipc::EncodeRequest(2, ipc::EncodeStartPayload(false, "{}"))), "OK");
  // The TUN session was given no counters in this test, and the proxy's known port is not reported
  // in this mode.
  EXPECT_EQ(Serve(status), "OK running=1 tunnel=0 up=0 down=0") << "TUN mode has no SOCKS port";

  ASSERT_EQ(Serve(ipc::EncodeRequest(2, ipc::EncodeStartPayload(true, "{}"))), "OK");
  EXPECT_EQ(Serve(status), "OK running=1 tunnel=1 up=7 down=8 socks=10807");
  ASSERT_EQ(Serve(ipc::EncodeRequest(3, "")), "OK");
  // Counters still come from the proxy session after the stop, but the port is withheld because
  // nothing is running.
  EXPECT_EQ(Serve(status), "OK running=0 tunnel=0 up=7 down=8")
      << "a stopped session names no port, even one that still reports one";
}

TEST_F(IpcServerTest, StartFailures) {
  // An empty payload means a missing config. "1\n" has a mode but an empty configuration, which
  // fails to parse. A session's own start error is returned after "ERR:".
  EXPECT_EQ(Serve(ipc::EncodeRequest(2, "")), "ERR:Missing VPN config.");
  EXPECT_EQ(Serve(ipc::EncodeRequest(2, "1\n")),
            "ERR:Invalid VPN configuration. The server config could not be parsed.");
  tun_->start_error = "Xray core not found.";
  EXPECT_EQ(Serve(ipc::EncodeRequest(2, "0\n{}")), "ERR:Xray core not found.");
  // The logged byte counts are the whole start payload: 0, 2 and 4 bytes.
  EXPECT_EQ(
      log_,
      (std::vector<std::string>{
          "IPC server command 2 received", "IPC start (payload bytes=0)",
          "IPC start failed: missing config", "IPC server command 2 received",
          "IPC start (payload bytes=2)",
          "IPC start failed: Invalid VPN configuration. The server config could not be parsed.",
          "IPC server command 2 received", "IPC start (payload bytes=4)",
          "IPC start failed: Xray core not found."}));
}

TEST_F(IpcServerTest, TheSessionsNeverSeeAFileForTheCoreToWrite) {
  // The access and error file paths in "log" are removed before either session sees the config.
  // loglevel, the other members and their original spacing are kept.
  const std::string sent =
      R"({"log": {"access": "C:\Windows\System32\a.dll", "error": "/etc/e", "loglevel": "info"},)"
      R"( "outbounds": [{"tag": "proxy"}]})";
  const std::string kept = R"({"log": {"loglevel": "info"}, "outbounds": [{"tag": "proxy"}]})";
  EXPECT_EQ(Serve(ipc::EncodeRequest(2, ipc::EncodeStartPayload(false, sent))), "OK");
  EXPECT_EQ(tun_->started_with, std::vector<std::string>{kept});
  EXPECT_EQ(Serve(ipc::EncodeRequest(2, ipc::EncodeStartPayload(true, sent))), "OK");
  EXPECT_EQ(proxy_->started_with, std::vector<std::string>{kept});

  // Text whose members this cannot tell apart reaches no session.
  EXPECT_EQ(Serve(ipc::EncodeRequest(
                2, ipc::EncodeStartPayload(false, "{\"log\": /* } */ {\"access\": \"/a\"}}"))),
            "ERR:Invalid VPN configuration. The server config could not be parsed.");
  // Still one start, so the configuration that could not be parsed never reached the TUN session.
  EXPECT_EQ(tun_->started_with.size(), 1u);
}

TEST_F(IpcServerTest, AnAbsentSessionIsReportedByName) {
  // An engine with no sessions. DispatchIpcCommand is called directly, bypassing framing, and the
  // proxy-mode start reports the missing session.
  VpnEngine absent(nullptr, nullptr);
  std::string reply;
  IpcServer server(listener_, absent, nullptr);
  server.DispatchIpcCommand(2, "1\n{}", reply);
  EXPECT_EQ(reply, "ERR:Proxy service is unavailable.");
}

TEST_F(IpcServerTest, UnknownCommandsAreAnsweredAfterTheirPayload) {
  // The whole 10-byte payload is read before the answer, so framing stays in step. Unknown
  // commands log only their "received" line.
  EXPECT_EQ(Serve(ipc::EncodeRequest(7, "0123456789")), "ERR:Unknown command.");
  EXPECT_EQ(Serve(ipc::EncodeRequest(0, "")), "ERR:Unknown command.");
  EXPECT_EQ(log_, (std::vector<std::string>{"IPC server command 7 received",
                                            "IPC server command 0 received"}));
}

TEST_F(IpcServerTest, BrokenRequestsGetNoReply) {
  // Each of these ends before a whole request has arrived. The last one announces command 2, then
  // a payload length over the limit.
  const std::string cases[] = {
      "",                                          // connects and closes
      std::string("\x01\0", 2),                    // half a command
      std::string("\x04\0\0\0\x05\0\0\0abc", 11),  // payload cut short
      ipc::EncodeLength(2) + ipc::EncodeLength(ipc::kMaxBlockLength + 1) + "x",
  };
  for (const std::string& request : cases) {
    ClientScript client(request);
    server_.HandleIpcClient(client);
    // Not even an error reply is written, and nothing is flushed.
    EXPECT_EQ(client.reply, "") << request.size();
    EXPECT_EQ(client.flushes, 0);
  }
  // Only the requests whose command arrived are logged.
  EXPECT_EQ(log_, (std::vector<std::string>{"IPC server command 4 received",
                                            "IPC server command 2 received"}));
}

TEST_F(IpcServerTest, ASilentClientIsDroppedWithOneLine) {
  // One client sends nothing. The other sends command 4 and half a length, then goes quiet. The
  // log lines tell the two apart, and 5000 ms is the deadline used when the constructor is given
  // none.
  ClientScript silent("", true);
  server_.HandleIpcClient(silent);
  ClientScript trickling(std::string("\x04\0\0\0\x09\0", 6), true);
  server_.HandleIpcClient(trickling);
  EXPECT_EQ(silent.reply, "");
  EXPECT_EQ(trickling.reply, "");
  EXPECT_EQ(log_,
            (std::vector<std::string>{"IPC client dropped: no request within 5000 ms",
                                      "IPC server command 4 received",
                                      "IPC client dropped: request not complete within 5000 ms"}));
}

TEST_F(IpcServerTest, UntrustedPeersAreRefused) {
  // This policy admits only process id 1.
  IpcServer guarded(listener_, engine_,
                    [](const platform::IpcPeer& peer) { return peer.process_id == 1; });
  // The peer has process id 4242, an executable path and a false flag, which the policy test
  // labels as privileged when true.
  ClientScript stranger(ipc::EncodeRequest(2, "0\n{}"), false,
                        {4242, "C:\\Users\\x\\evil.exe", false});
  guarded.HandleIpcClient(stranger);
  // A refused peer still gets an ERR reply, and the start never reaches the TUN session. The log
  // names the process id and the path.
  EXPECT_EQ(stranger.ReplyText(),
            "ERR:Access denied: this program may not control the tunnel service.");
  EXPECT_TRUE(tun_->started_with.empty());
  EXPECT_EQ(log_,
            std::vector<std::string>{"IPC client refused: process 4242 (C:\\Users\\x\\evil.exe)"});

  ClientScript friendly(ipc::EncodeRequest(1, ""), false, {1, "", false});
  guarded.HandleIpcClient(friendly);
  EXPECT_EQ(friendly.ReplyText(), "OK");
}

TEST(TrustedPeerPolicy, AdmitsTheInstallFolderHoweverItIsSpelledAndPrivilegedPeers) {
  // A real directory tree is needed because the policy consults the file system. "CorvaneX" starts
  // with the install folder's name, which shows the comparison is by whole folder.
  testing::TempDirectory root;
  const std::filesystem::path install = root.path() / "Corvane";
  std::filesystem::create_directories(install / "sub");
  std::filesystem::create_directories(root.path() / "CorvaneX");
  const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
  const std::string folder = root.Utf8("Corvane");
  // The policy is built against the real file system and the UTF-8 folder path.
  const PeerPolicy policy = TrustedPeerPolicy(platform::DefaultPlatform().files, folder);
  struct Case {
    const char* what;
    platform::IpcPeer peer;
    bool admitted;
  } cases[] = {
      {"in the folder", {10, folder + separator + "corvane.exe", false}, true},
      {"through a dot", {10, folder + separator + "." + separator + "corvane.exe", false}, true},
      {"back from a subfolder",
       {10, folder + separator + "sub" + separator + ".." + separator + "corvane.exe", false},
       true},
      {"in a subfolder", {10, folder + separator + "sub" + separator + "tool.exe", false}, false},
      {"in a sibling with a longer name",
       {10, root.Utf8("CorvaneX") + separator + "corvane.exe", false},
       false},
      {"in a folder that does not exist",
       {10, root.Utf8("Elsewhere") + separator + "corvane.exe", false},
       false},
      {"without a path", {10, "", false}, false},
      {"without a folder", {10, "corvane.exe", false}, false},
      {"privileged, anywhere", {10, root.Utf8("CorvaneX") + separator + "admin.exe", true}, true},
      {"privileged, unknown", {0, "", true}, true},
  };
  // A peer is admitted when its executable's folder, after "." and ".." are resolved, is the
  // install folder itself. Subfolders, siblings, missing folders, empty paths and bare file names
  // are refused. Privileged peers pass whatever their path, even with id 0 and no path.
  for (const Case& c : cases) EXPECT_EQ(policy(c.peer), c.admitted) << c.what;
  // No service folder, or one that is gone: only privileged peers.
  EXPECT_FALSE(TrustedPeerPolicy(platform::DefaultPlatform().files,
                                 "")({1, folder + separator + "x.exe", false}));
  // A folder that no longer exists admits no unprivileged peer, even one whose path names that
  // folder.
  EXPECT_FALSE(TrustedPeerPolicy(platform::DefaultPlatform().files, root.Utf8("Gone"))(
      {1, root.Utf8("Gone") + separator + "x.exe", false}));
}

// The same server over the platform's real transport (a socket here, the pipe under Wine).
class IpcServerOverTransportTest : public ::testing::Test {
 protected:
  // The server uses a 1500 ms client deadline. thread_ is the last member, so it starts only after
  // everything it touches has been built.
  IpcServerOverTransportTest()
      : endpoint_(testing::UniqueIpcEndpoint()),
        listener_(platform::DefaultPlatform().ipc.Listen(endpoint_)),
        engine_(nullptr, nullptr),
        server_(*listener_, engine_, nullptr, milliseconds(1500)),
        thread_([this] { server_.RunIpcServer(); }) {}
  // The server has to be stopped first, or join would wait on RunIpcServer forever.
  ~IpcServerOverTransportTest() override {
    server_.RequestStop();
    thread_.join();
  }

  // The 20 s timeouts are far above the server's deadline, so slow runs still get their replies.
  ipc::Exchange Ask(std::uint32_t command, std::string_view payload = "") {
    return ipc::ExchangeRequest(platform::DefaultPlatform().ipc, endpoint_, command, payload,
                                milliseconds(20000), milliseconds(20000));
  }

  ScopedTunnelLogSink quiet_{[](std::string_view) {}};
  std::string endpoint_;
  std::unique_ptr<platform::IpcListener> listener_;
  VpnEngine engine_;
  IpcServer server_;
  std::thread thread_;
};

TEST_F(IpcServerOverTransportTest, ServesRequestsInTurn) {
  // Twenty connections in a row, each answered in turn.
  for (int i = 0; i < 20; ++i) {
    const ipc::Exchange status = Ask(4);
    ASSERT_EQ(status.outcome, ipc::Exchange::Outcome::kReplied);
    EXPECT_EQ(status.reply, "OK running=0 tunnel=0 up=0 down=0");
  }
  // The large payload is read to its end before the unknown-command reply is sent.
  EXPECT_EQ(Ask(9, std::string(100000, 'p')).reply, "ERR:Unknown command.");
  // A mode with an empty configuration does not parse.
  EXPECT_EQ(Ask(2, "0\n").reply,
            "ERR:Invalid VPN configuration. The server config could not be parsed.");
}

TEST_F(IpcServerOverTransportTest, ASilentClientDoesNotHoldOthersForLong) {
  // This connection sends nothing. Ask has 20 s, while the server drops the silent client after
  // 1500 ms.
  platform::ConnectResult silent =
      platform::DefaultPlatform().ipc.Connect(endpoint_, milliseconds(20000));
  ASSERT_NE(silent.connection, nullptr);
  // Served once the silent client's deadline has passed.
  const ipc::Exchange ping = Ask(1);
  ASSERT_EQ(ping.outcome, ipc::Exchange::Outcome::kReplied);
  EXPECT_EQ(ping.reply, "OK");
  std::array<char, 8> buffer{};
  // The dropped client sees the end of the connection and no reply bytes.
  EXPECT_EQ(silent.connection->Read(buffer, std::chrono::steady_clock::now() + milliseconds(20000))
                .status,
            IoResult::Status::kEnd)
      << "the silent client was dropped without a reply";
}

TEST_F(IpcServerOverTransportTest, AnOversizedRequestIsDroppedAndTheNextServed) {
  platform::ConnectResult client =
      platform::DefaultPlatform().ipc.Connect(endpoint_, milliseconds(20000));
  ASSERT_NE(client.connection, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
  // Only a command and a length over the limit are sent, with no payload.
  ASSERT_EQ(
      ipc::WriteAll(*client.connection,
                    ipc::EncodeLength(2) + ipc::EncodeLength(ipc::kMaxBlockLength + 1), deadline),
      ipc::BlockStatus::kOk);
  std::string reply;
  // Any status but kOk is accepted, since the server ends the connection without a reply.
  EXPECT_NE(ipc::ReadBlock(*client.connection, reply, deadline), ipc::BlockStatus::kOk);
  // The server carries on accepting after dropping the oversized request.
  EXPECT_EQ(Ask(1).reply, "OK");
}

TEST(IpcServerStop, EndsTheWaitForAClientPromptly) {
  const std::string endpoint = testing::UniqueIpcEndpoint();
  auto listener = platform::DefaultPlatform().ipc.Listen(endpoint);
  VpnEngine engine(nullptr, nullptr);
  IpcServer server(*listener, engine, nullptr);
  ScopedTunnelLogSink quiet([](std::string_view) {});
  // Only the server runs on this thread, so RequestStop from the test thread has to interrupt a
  // blocked Accept.
  std::thread thread([&] { server.RunIpcServer(); });
  // A client first, so the listener is surely set up and waiting again when the stop comes.
  ASSERT_EQ(ipc::ExchangeRequest(platform::DefaultPlatform().ipc, endpoint, 1, "",
                                 milliseconds(20000), milliseconds(20000))
                .reply,
            "OK");
  // The stop arrives while the server is waiting in Accept for a second client.
  server.RequestStop();
  thread.join();  // a hang here fails the test by its time-out
  SUCCEED();
}

// A listener that answers Accept from a script, then asks the server to stop.
class ScriptedListener final : public platform::IpcListener {
 public:
  // The server pointer is held by reference because the server is built after the listener. The
  // pointer must be set before RunIpcServer.
  ScriptedListener(std::deque<platform::AcceptResult> script, IpcServer*& server)
      : script_(std::move(script)), server_(server) {}
  platform::AcceptResult Accept() override {
    if (script_.empty()) {
      // With the script exhausted, the listener asks the server to stop and returns kInterrupted,
      // so RunIpcServer returns and the test can go on.
      server_->RequestStop();
      platform::AcceptResult interrupted;
      interrupted.status = platform::AcceptResult::Status::kInterrupted;
      return interrupted;
    }
    platform::AcceptResult next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  void Interrupt() override {}

 private:
  std::deque<platform::AcceptResult> script_;
  IpcServer*& server_;
};

platform::AcceptResult Outcome(platform::AcceptResult::Status status, std::uint32_t error) {
  platform::AcceptResult result;
  result.status = status;
  result.system_error = error;
  return result;
}

// Lost clients log nothing. A failure is logged once per streak. A taken endpoint has its own
// message, and the failure after it starts a new streak that is logged again.
TEST(IpcServerListening, LostClientsAreSilentAndRepeatedFailuresAreLoggedOnce) {
  using Status = platform::AcceptResult::Status;
  std::vector<std::string> log;
  ScopedTunnelLogSink sink([&](std::string_view line) { log.emplace_back(line); });
  std::deque<platform::AcceptResult> script;
  script.push_back(Outcome(Status::kClientLost, 232));
  script.push_back(Outcome(Status::kClientLost, 232));
  script.push_back(Outcome(Status::kFailed, 8));
  script.push_back(Outcome(Status::kFailed, 8));
  script.push_back(Outcome(Status::kEndpointTaken, 5));
  script.push_back(Outcome(Status::kEndpointTaken, 5));
  script.push_back(Outcome(Status::kFailed, 8));  // a new streak of failures is logged again
  IpcServer* server = nullptr;
  ScriptedListener listener(std::move(script), server);
  VpnEngine engine(nullptr, nullptr);
  // The pointer the listener reads is filled in right after construction, before the accept loop
  // runs.
  IpcServer served(listener, engine, nullptr);
  server = &served;
  served.RunIpcServer();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "CreateNamedPipe failed: 8",
                     "IPC endpoint is held by another process (error 5); not serving until it is "
                     "free",
                     "CreateNamedPipe failed: 8"}));
}

// A TUN session whose start and stop take longer than a client has for its own steps.
class SlowSession final : public TunSession {
 public:
  explicit SlowSession(milliseconds work) : work_(work) {}
  // Sleeps for the configured time, then returns an empty string, which counts as a successful
  // start.
  std::string Start(const std::string&) override {
    std::this_thread::sleep_for(work_);
    return {};
  }
  // Stopping takes as long as starting.
  void Stop() override { std::this_thread::sleep_for(work_); }
  void ForceStop() override {}
  void GetStats(std::uint64_t& up, std::uint64_t& down) override { up = down = 0; }
  bool IsTunnelReady() override { return false; }
  bool IsAdapterPresent() override { return false; }
  void SetExitCallback(std::function<void()>) override {}

 private:
  const milliseconds work_;
};

// A server on the platform's real transport, on a thread of its own.
class ServedEndpoint {
 public:
  // No proxy session is given, only the TUN session, and client_deadline is passed to the server.
  ServedEndpoint(std::unique_ptr<TunSession> session, milliseconds client_deadline)
      : endpoint_(testing::UniqueIpcEndpoint()),
        listener_(platform::DefaultPlatform().ipc.Listen(endpoint_)),
        engine_(nullptr, std::move(session)),
        server_(*listener_, engine_, nullptr, client_deadline),
        thread_([this] { server_.RunIpcServer(); }) {}
  ~ServedEndpoint() {
    server_.RequestStop();
    thread_.join();
  }
  const std::string& endpoint() const { return endpoint_; }
  // The 60 s timeouts are well beyond any work the sessions do.
  ipc::Exchange Ask(std::uint32_t command, std::string_view payload = "") {
    return ipc::ExchangeRequest(platform::DefaultPlatform().ipc, endpoint_, command, payload,
                                milliseconds(60000), milliseconds(60000));
  }

 private:
  std::string endpoint_;
  std::unique_ptr<platform::IpcListener> listener_;
  VpnEngine engine_;
  IpcServer server_;
  std::thread thread_;
};

TEST(IpcServerDeadlines, WorkThatOutlastsTheClientDeadlineIsStillAnswered) {
  std::vector<std::string> log;
  std::mutex log_mutex;
  ScopedTunnelLogSink sink([&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    log.emplace_back(line);
  });
  // Each piece of work takes several times what a client has for its own steps.
  ServedEndpoint served(std::make_unique<SlowSession>(milliseconds(1200)), milliseconds(300));
  const ipc::Exchange start = served.Ask(2, ipc::EncodeStartPayload(false, "{}"));
  ASSERT_EQ(start.outcome, ipc::Exchange::Outcome::kReplied);
  EXPECT_EQ(start.reply, "OK");
  const ipc::Exchange stop = served.Ask(3);
  ASSERT_EQ(stop.outcome, ipc::Exchange::Outcome::kReplied);
  EXPECT_EQ(stop.reply, "OK");
  std::lock_guard lock(log_mutex);
  // No "dropped" line, so the client deadline did not cut off a command that was already being
  // carried out.
  for (const std::string& line : log) EXPECT_EQ(line.find("dropped"), std::string::npos) << line;
}

TEST(IpcServerConnections, AClientThatWaitsForTheEndSeesItRightAfterItsReply) {
  // The client's deadline is far away: only the server ending the connection once the reply
  // is written can bring the end within the client's patience.
  ServedEndpoint served(nullptr, milliseconds(120000));
  // Three rounds check that every connection is ended, not only the first.
  for (int round = 0; round < 3; ++round) {
    platform::ConnectResult client =
        platform::DefaultPlatform().ipc.Connect(served.endpoint(), milliseconds(20000));
    ASSERT_NE(client.connection, nullptr) << client.system_error;
    const auto patience = std::chrono::steady_clock::now() + milliseconds(20000);
    ASSERT_EQ(ipc::WriteAll(*client.connection, ipc::EncodeRequest(1, ""), patience),
              ipc::BlockStatus::kOk);
    std::string reply;
    ASSERT_EQ(ipc::ReadBlock(*client.connection, reply, patience), ipc::BlockStatus::kOk);
    EXPECT_EQ(reply, "OK");
    std::array<char, 16> rest{};
    // The end can arrive within the 20 s patience only if the server closes the connection after
    // writing the reply.
    const IoResult end = client.connection->Read(rest, patience);
    EXPECT_EQ(end.status, IoResult::Status::kEnd) << "round " << round;
  }
}

}  // namespace
}  // namespace corvane::service
