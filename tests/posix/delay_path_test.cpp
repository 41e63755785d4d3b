// The delay measurement's path on Linux: TCP connections to loopback ports, a stand-in SOCKS
// server over real sockets, and TLS through OpenSSL against openssl s_server with a
// certificate the test makes trusted (or not).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>

#include "corvane/engine/proxy/delay_probe.h"
#include "loopback_server.h"
#include "loopback_traffic.h"
#include "posix/openssl_channels.h"
#include "posix/sockets.h"
#include "socks_stand_in.h"
#include "test_environment.h"
#include "tls_test_server.h"

namespace corvane::platform::posix {
namespace {

using std::chrono::milliseconds;
using testing::SocksStandIn;

// Sets SSL_CERT_FILE for the test's lifetime: the one root OpenSSL trusts.
class TrustedRoot {
 public:
  // The final argument 1 replaces any value already set, so each block of the refusal test can
  // point at a different root in turn.
  explicit TrustedRoot(const std::string& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  // The variable is unset rather than restored, so a following test starts with no SSL_CERT_FILE
  // at all.
  ~TrustedRoot() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(PosixLoopbackConnector, ConnectsSendsReceivesAndSeesTheEnd) {
  // The handler echoes only what its first Receive brings and then returns; the client's last
  // check expects kEnd, which relies on the connection ending when this handler returns.
  testing::LoopbackServer echo([](ByteStream& client) {
    std::array<char, 64> buffer{};
    const ReadResult read = client.Receive(buffer, std::chrono::seconds(20));
    if (read.status == ReadResult::Status::kData) {
      client.SendAll(std::string_view(buffer.data(), read.size), std::chrono::seconds(20));
    }
  });
  PosixLoopbackConnector connector;
  std::unique_ptr<ByteStream> stream = connector.Connect(echo.port(), milliseconds(2000));
  ASSERT_TRUE(stream);
  std::array<char, 64> buffer{};
  // Nothing has been sent yet, so a short 50 ms receive must report kTimeout, which keeps "no data
  // yet" apart from kEnd.
  EXPECT_EQ(stream->Receive(buffer, milliseconds(50)).status, ReadResult::Status::kTimeout);
  ASSERT_TRUE(stream->SendAll("ping", milliseconds(2000)));
  // The reply is the 4 bytes of "ping" read once by the server into its 64-byte buffer and sent
  // straight back, so read.size is 4.
  const ReadResult read = stream->Receive(buffer, milliseconds(5000));
  ASSERT_EQ(read.status, ReadResult::Status::kData);
  EXPECT_EQ(std::string_view(buffer.data(), read.size), "ping");
  // The echo handler has returned by now, so the peer's close is seen as kEnd rather than a
  // timeout.
  EXPECT_EQ(stream->Receive(buffer, milliseconds(5000)).status, ReadResult::Status::kEnd);
}

TEST(PosixLoopbackConnector, AClosedPortIsRefused) {
  PosixLoopbackConnector connector;
  // FreeLoopbackPort yields a port with no listener, so Connect must hand back an empty pointer.
  EXPECT_FALSE(connector.Connect(testing::FreeLoopbackPort(), milliseconds(2000)));
}

class DelayOverSocketsTest : public ::testing::Test {
 protected:
  // phase defaults to proxy::kDelayPhaseLimit; the failure tests pass a shorter one so that silent
  // proxies end the measurement quickly.
  int Measure(std::uint16_t port, const std::string& url,
              milliseconds phase = proxy::kDelayPhaseLimit) {
    // The fixture's real TCP connector and OpenSSL channels make up the network MeasureDelay runs
    // over.
    return proxy::MeasureDelay(proxy::DelayNetwork{connector_, channels_}, port, url, phase);
  }
  PosixLoopbackConnector connector_;
  OpenSslChannels channels_;
};

TEST_F(DelayOverSocketsTest, MeasuresThroughAStandInSocksServerWithItsLatency) {
  SocksStandIn socks(SocksStandIn::Mode::kServe, milliseconds(40));
  testing::LoopbackServer server([&](ByteStream& client) { socks.Serve(client); });
  EXPECT_GE(Measure(server.port(), "http://example.org/generate_204"), 40);
  // Exactly one recorded request: a single measurement opens one connection through the proxy.
  ASSERT_EQ(socks.Requests().size(), 1u);
  EXPECT_EQ(socks.Requests()[0].host, "example.org");
}

TEST_F(DelayOverSocketsTest, AMisbehavingProxyGivesMinusOne) {
  // Each mode breaks a different step of the exchange (greeting, connect reply or HTTP answer),
  // and every one must yield -1.
  for (const SocksStandIn::Mode mode :
       {SocksStandIn::Mode::kGarbageGreeting, SocksStandIn::Mode::kCloseAfterGreeting,
        SocksStandIn::Mode::kSilent, SocksStandIn::Mode::kRefuseConnect,
        SocksStandIn::Mode::kGarbageHttp, SocksStandIn::Mode::kHttpNeverAnswers}) {
    SocksStandIn socks(mode);
    testing::LoopbackServer server([&](ByteStream& client) { socks.Serve(client); });
    // The 300 ms phase keeps kSilent and kHttpNeverAnswers from waiting out the default limit;
    // streaming the mode as an int names the failing case.
    EXPECT_EQ(Measure(server.port(), "http://example.org/", milliseconds(300)), -1)
        << static_cast<int>(mode);
  }
  // With no listener at all, a failed TCP connection to the proxy also gives -1.
  EXPECT_EQ(Measure(testing::FreeLoopbackPort(), "http://example.org/"), -1);
}

class OpenSslChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty certificate means MakeTestCertificate could not run the openssl tool, so the test
    // is skipped instead of failing.
    certificate_ = testing::MakeTestCertificate(folder_.path());
    if (certificate_.certificate.empty()) GTEST_SKIP() << "the openssl tool is not available";
    // A second, independent certificate serves as the wrong root in the refusal test.
    other_ = testing::MakeTestCertificate(other_folder_.path());
  }

  // A HEAD request over TLS straight to the server; the reply's first bytes, or why not.
  std::string Exchange(std::uint16_t port, const std::string& host) {
    // Each step's failure maps to its own string, so a mismatch in the expectations shows which
    // step stopped.
    std::unique_ptr<ByteStream> tcp = PosixLoopbackConnector().Connect(port, milliseconds(5000));
    if (!tcp) return "no connection";
    std::unique_ptr<ByteStream> tls =
        OpenSslChannels().Open(std::move(tcp), host, milliseconds(5000));
    // Open yields no stream when the handshake or certificate check fails; the refusal tests
    // expect exactly this string.
    if (!tls) return "no secure channel";
    // The Host header carries the same name or address that Open was asked to verify.
    if (!tls->SendAll("HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n", milliseconds(5000))) {
      return "not sent";
    }
    std::array<char, 256> buffer{};
    // Only the first Receive is kept; the expected 204 reply with empty headers arrives in a
    // single read that fits in 256 bytes.
    const ReadResult read = tls->Receive(buffer, milliseconds(5000));
    if (read.status != ReadResult::Status::kData) return "no answer";
    return std::string(buffer.data(), read.size);
  }

  // Separate folders keep the two generated certificates from overwriting each other's files.
  testing::TempDirectory folder_{"corvane-tls"};
  testing::TempDirectory other_folder_{"corvane-tls-other"};
  testing::TestCertificate certificate_;
  testing::TestCertificate other_;
};

TEST_F(OpenSslChannelsTest, ATrustedCertificateForTheNameOrAddressOpensTheChannel) {
  TrustedRoot trusted(certificate_.certificate);
  // The same certificate must verify both as a host name and as an IP address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    // A fresh server for each host, since each Exchange uses one connection.
    testing::TlsTestServer server(certificate_, milliseconds(0));
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Exchange(server.port(), host), "HTTP/1.1 204 No Content\r\n\r\n") << host;
  }
}

TEST_F(OpenSslChannelsTest, AnUntrustedCertificateOrAnotherNameIsRefused) {
  {
    // The server presents certificate_ while only other_ is trusted, so chain verification fails.
    TrustedRoot trusted(other_.certificate);
    testing::TlsTestServer server(certificate_, milliseconds(0));
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Exchange(server.port(), "localhost"), "no secure channel");
  }
  {
    TrustedRoot trusted(certificate_.certificate);
    testing::TlsTestServer server(certificate_, milliseconds(0));
    ASSERT_TRUE(server.started());
    // The root is trusted, but "example.org" is not a name the certificate was made for.
    EXPECT_EQ(Exchange(server.port(), "example.org"), "no secure channel");
  }
  {
    TrustedRoot trusted(certificate_.certificate);
    testing::TlsTestServer server(certificate_, milliseconds(0));
    ASSERT_TRUE(server.started());
    EXPECT_EQ(Exchange(server.port(), "127.0.0.2"), "no secure channel");
  }
}

TEST_F(OpenSslChannelsTest, AServerThatSpeaksNoTlsIsRefusedWithinTheLimit) {
  TrustedRoot trusted(certificate_.certificate);
  // This server answers in plain HTTP, so the client's handshake receives bytes that are not TLS.
  testing::LoopbackServer plain(testing::HttpResponder(milliseconds(0)));
  // The silent server never writes; it keeps reading in 100 ms steps until the client goes away,
  // so a handshake against it ends only through Open's limit.
  testing::LoopbackServer silent([](ByteStream& client) {
    std::array<char, 256> buffer{};
    while (client.Receive(buffer, milliseconds(100)).status != ReadResult::Status::kEnd) {
    }
  });
  for (const std::uint16_t port : {plain.port(), silent.port()}) {
    std::unique_ptr<ByteStream> tcp = PosixLoopbackConnector().Connect(port, milliseconds(5000));
    ASSERT_TRUE(tcp);
    // Open gets only 300 ms here and must fail against both servers.
    EXPECT_FALSE(OpenSslChannels().Open(std::move(tcp), "localhost", milliseconds(300)));
  }
}

}  // namespace
}  // namespace corvane::platform::posix
