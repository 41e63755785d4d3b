// Splitting a test URL, and one timed HEAD request through a SOCKS5 proxy that behaves or
// misbehaves on demand.
#include "corvane/engine/proxy/delay_probe.h"

#include <gtest/gtest.h>

#include "corvane/engine/proxy/delay_url.h"
#include "memory_streams.h"
#include "socks_stand_in.h"

namespace corvane::proxy {
namespace {

using std::chrono::milliseconds;
using Mode = testing::SocksStandIn::Mode;
using Kind = DelayTarget::HostKind;

TEST(ParseDelayUrl, SplitsHttpAndHttpsUrls) {
  struct Case {
    std::string url;
    bool secure;
    std::string host;
    Kind kind;
    std::uint16_t port;
    std::string path;
    std::string host_header;
  };
  const Case cases[] = {
      {"http://example.org", false, "example.org", Kind::kName, 80, "/", "example.org"},
      {"https://example.org", true, "example.org", Kind::kName, 443, "/", "example.org"},
      {"HTTPS://Example.org/generate_204", true, "Example.org", Kind::kName, 443, "/generate_204",
       "Example.org"},
      {"http://example.org:8080/a?b=c#frag", false, "example.org", Kind::kName, 8080, "/a?b=c",
       "example.org:8080"},
      {"https://example.org:443/", true, "example.org", Kind::kName, 443, "/", "example.org"},
      {"http://example.org:0/", false, "example.org", Kind::kName, 80, "/", "example.org"},
      {"http://example.org?q", false, "example.org", Kind::kName, 80, "/?q", "example.org"},
      {"http://user:secret@example.org/", false, "example.org", Kind::kName, 80, "/",
       "example.org"},
      {"http://192.0.2.7:81/x", false, "192.0.2.7", Kind::kIpv4, 81, "/x", "192.0.2.7:81"},
      {"http://999.0.2.7/", false, "999.0.2.7", Kind::kName, 80, "/", "999.0.2.7"},
      {"https://[2001:db8::1]/", true, "2001:db8::1", Kind::kIpv6, 443, "/", "[2001:db8::1]"},
      {"http://[::ffff:192.0.2.1]:8000/", false, "::ffff:192.0.2.1", Kind::kIpv6, 8000, "/",
       "[::ffff:192.0.2.1]:8000"},
  };
  for (const Case& c : cases) {
    const std::optional<DelayTarget> target = ParseDelayUrl(c.url);
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->secure, c.secure) << c.url;
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->host_kind, c.kind) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
    EXPECT_EQ(target->path, c.path) << c.url;
    EXPECT_EQ(target->host_header, c.host_header) << c.url;
  }
  const std::optional<DelayTarget> v4 = ParseDelayUrl("http://192.0.2.7/");
  EXPECT_EQ(v4->address[0], 192);
  EXPECT_EQ(v4->address[3], 7);
  const std::optional<DelayTarget> v6 = ParseDelayUrl("http://[2001:db8::1]/");
  EXPECT_EQ(v6->address[0], 0x20);
  EXPECT_EQ(v6->address[1], 0x01);
  EXPECT_EQ(v6->address[15], 0x01);
}

TEST(ParseDelayUrl, RefusesWhatCannotBeRequested) {
  const std::string long_host(256, 'a');
  const std::string long_path(2048, 'p');
  for (const std::string& url : {
           std::string(""),
           std::string("example.org"),
           std::string("ftp://example.org/"),
           std::string("socks5://127.0.0.1:1080"),
           std::string("http://"),
           std::string("http:///path"),
           std::string("http://:80/"),
           std::string("http://example.org:65536/"),
           std::string("http://example.org:http/"),
           std::string("http://[2001:db8::1/"),
           std::string("http://[not-an-address]/"),
           std::string("http://example.org/a b"),
           std::string("http://example.org/\r\nX-Injected: 1"),
           "http://" + long_host + "/",
           "http://example.org/" + long_path,
       }) {
    EXPECT_FALSE(ParseDelayUrl(url)) << url;
  }
  EXPECT_TRUE(ParseDelayUrl("http://" + std::string(255, 'a') + "/"));
  EXPECT_TRUE(ParseDelayUrl("http://example.org" + std::string(2047, '/')));
}

class MeasureDelayTest : public ::testing::Test {
 protected:
  int Measure(const std::string& url, milliseconds phase = milliseconds(2000)) {
    return MeasureDelay(DelayNetwork{connector_, secure_}, 1080, url, phase);
  }

  void UseServer(Mode mode, milliseconds latency = milliseconds(0)) {
    std::lock_guard lock(mutex_);
    server_ = std::make_shared<testing::SocksStandIn>(mode, latency);
  }
  std::shared_ptr<testing::SocksStandIn> Server() {
    std::lock_guard lock(mutex_);
    return server_;
  }

  std::mutex mutex_;
  std::shared_ptr<testing::SocksStandIn> server_ =
      std::make_shared<testing::SocksStandIn>(Mode::kServe, milliseconds(30));
  // Each connection keeps the server it started with.
  testing::MemoryConnector connector_{
      [this](platform::ByteStream& peer, std::uint16_t) { Server()->Serve(peer); }};
  testing::ScriptedSecureChannels secure_;
};

TEST_F(MeasureDelayTest, TimesOneHeadRequestThroughTheProxy) {
  const int delay = Measure("http://example.org:8080/generate_204?x=1");
  EXPECT_GE(delay, 30) << "at least the server's latency";
  EXPECT_EQ(connector_.Connections(), std::vector<std::uint16_t>{1080});
  const std::vector<testing::SocksStandIn::Request> requests = Server()->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].address_type, 3) << "a name goes as a name, resolved by the proxy";
  EXPECT_EQ(requests[0].host, "example.org");
  EXPECT_EQ(requests[0].port, 8080);
  EXPECT_EQ(requests[0].http_request,
            "HEAD /generate_204?x=1 HTTP/1.1\r\nHost: example.org:8080\r\n"
            "User-Agent: Corvane/1.0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(secure_.Hosts().empty());
}

TEST_F(MeasureDelayTest, LiteralsGoAsAddresses) {
  ASSERT_GT(Measure("http://192.0.2.7/"), 0);
  ASSERT_GT(Measure("http://[2001:db8::1]:81/"), 0);
  const std::vector<testing::SocksStandIn::Request> requests = Server()->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].address_type, 1);
  EXPECT_EQ(requests[0].host, std::string("\xc0\x00\x02\x07", 4));
  EXPECT_EQ(requests[0].port, 80);
  EXPECT_EQ(requests[1].address_type, 4);
  EXPECT_EQ(requests[1].host.size(), 16u);
  EXPECT_EQ(requests[1].port, 81);
}

TEST_F(MeasureDelayTest, HttpsRunsTheSecureChannelOverTheTunnel) {
  EXPECT_GE(Measure("https://example.org/"), 30);
  EXPECT_EQ(secure_.Hosts(), std::vector<std::string>{"example.org"});
  EXPECT_EQ(Server()->Requests().at(0).port, 443);
  // A certificate that does not verify fails the handshake: no measurement.
  secure_.refuse = true;
  EXPECT_EQ(Measure("https://example.org/"), -1);
}

TEST_F(MeasureDelayTest, AnyCompleteResponseCountsWhateverItsStatus) {
  Server()->SetResponse("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  EXPECT_GT(Measure("http://example.org/"), 0);
}

TEST_F(MeasureDelayTest, NoConnectionForAUrlThatCannotBeRequested) {
  EXPECT_EQ(Measure("ftp://example.org/"), -1);
  EXPECT_EQ(Measure("http://"), -1);
  EXPECT_TRUE(connector_.Connections().empty());
}

TEST_F(MeasureDelayTest, EveryMisbehaviourGivesMinusOneWithinThePhaseLimits) {
  const Mode modes[] = {Mode::kGarbageGreeting, Mode::kCloseAfterGreeting, Mode::kSilent,
                        Mode::kRefuseConnect,   Mode::kGarbageHttp,        Mode::kHttpNeverAnswers};
  for (const Mode mode : modes) {
    UseServer(mode);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Measure("http://example.org/", milliseconds(300)), -1) << static_cast<int>(mode);
    // Five phases of 300 ms at the most; far less than the stand-in's own patience.
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(5000))
        << static_cast<int>(mode);
  }
}

TEST_F(MeasureDelayTest, AClosedPortGivesMinusOne) {
  connector_.Refuse(1080);
  EXPECT_EQ(Measure("http://example.org/"), -1);
}

TEST_F(MeasureDelayTest, ATimeOfZeroMillisecondsIsNoMeasurement) {
  UseServer(Mode::kServe);
  // An in-memory exchange without latency may well take less than a millisecond; whatever it
  // took, the answer is never 0.
  for (int i = 0; i < 20; ++i) EXPECT_NE(Measure("http://example.org/"), 0);
}

}  // namespace
}  // namespace corvane::proxy
