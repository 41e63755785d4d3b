// The proxy session's Win32 backends, run for real under Wine (and Windows): WinINet's
// per-connection proxy options set, read back and cleared on the test prefix, TCP connections
// through Windows Sockets, and the delay measurement through a stand-in SOCKS server in the
// test that adds a known latency.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>
#include <wininet.h>

#include <array>
#include <iostream>
#include <memory>
#include <vector>

#include "corvane/engine/proxy/delay_probe.h"
#include "corvane/engine/proxy/system_proxy_settings.h"
#include "loopback_server.h"
#include "socks_stand_in.h"
#include "user_proxy_setting_lock.h"
#include "win32/schannel_channels.h"
#include "win32/sockets.h"
#include "win32/wininet_system_proxy.h"

namespace corvane::platform::win32 {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackServer;
using testing::SocksStandIn;

// ---- WinINet per-connection options ---------------------------------------------------------

// Wine 8 keeps only part of the setting (ProxyEnable and ProxyServer): it reports the flags as
// direct or proxy alone and forgets the bypass list and automatic detection. What Windows
// documents beyond that is checked against the scripted WinINet below, and against the real one
// when the tests run on Windows.
bool RunningUnderWine() {
  // Wine's ntdll exports wine_get_version and the Windows one does not, so finding that export is
  // the whole test; a missing ntdll counts as Windows.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Each test changes the real per-user proxy setting, so the fixture serialises access through the
// lock and always leaves a direct connection behind.
class WinInetSystemProxyTest : public ::testing::Test {
 protected:
  // Leaves the prefix with a direct connection, whatever a test did.
  void TearDown() override { proxy_.Apply(proxy::DirectConnectionOptions()); }
  // Held from before the first change to after the last (members go in reverse order).
  testing::UserProxySettingLock lock_;
  // Declared after lock_, so it is destroyed first; TearDown's Apply has already run by then,
  // while the lock is still held.
  WinInetSystemProxy proxy_;
};

// Entry 0 of a Query result holds the flags, entry 1 the server text and entry 2 the bypass list,
// as the indices below rely on.
TEST_F(WinInetSystemProxyTest, SetReadBackAndClear) {
  ASSERT_TRUE(proxy_.Apply(proxy::SocksProxyOptions("localhost", 10807)));
  std::optional<std::vector<ProxyOption>> read = proxy_.Query();
  ASSERT_TRUE(read);
  // Only the proxy bit is checked here because Wine reports the flags as proxy alone, without the
  // direct bit.
  EXPECT_NE((*read)[0].flags & PROXY_TYPE_PROXY, 0u);
  EXPECT_EQ((*read)[1].text, "socks=localhost:10807");
  if (!RunningUnderWine()) {
    // On Windows the flags are PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, that is 1 | 2 = 3.
    EXPECT_EQ((*read)[0].flags, 3u);
    EXPECT_EQ((*read)[2].text, std::string(proxy::kProxyBypassList));
  }

  ASSERT_TRUE(proxy_.Apply(proxy::DirectConnectionOptions()));
  read = proxy_.Query();
  ASSERT_TRUE(read);
  // Flags 1 is PROXY_TYPE_DIRECT alone.
  EXPECT_EQ((*read)[0].flags, 1u);
  // Clearing switches the proxy off; the server text stays stored, without effect.
  EXPECT_EQ((*read)[1].text, "socks=localhost:10807");
  // Clearing twice in a row succeeds both times.
  EXPECT_TRUE(proxy_.Apply(proxy::DirectConnectionOptions()));
  // value() throws if Query failed, which fails the test instead of reading an empty optional.
  EXPECT_EQ(proxy_.Query().value()[0].flags, 1u);
}

// Automatic detection is written directly as a one-entry list, then overwritten by the SOCKS
// options, whose flags of 3 no longer carry the detection bit.
TEST_F(WinInetSystemProxyTest, AutomaticDetectionIsSwitchedOffBySettingTheProxy) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine does not keep automatic detection";
  ASSERT_TRUE(
      proxy_.Apply({{ProxyOption::Kind::kFlags, PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT, {}}}));
  // The cast matches the uint32_t type of ProxyOption::flags so that the comparison is between
  // like types.
  ASSERT_EQ(proxy_.Query().value()[0].flags,
            static_cast<std::uint32_t>(PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT));
  ASSERT_TRUE(proxy_.Apply(proxy::SocksProxyOptions("localhost", 2080)));
  EXPECT_EQ(proxy_.Query().value()[0].flags, 3u);
  ASSERT_TRUE(proxy_.Apply(proxy::DirectConnectionOptions()));
  EXPECT_EQ(proxy_.Query().value()[0].flags, 1u);
}

// The server text is UTF-8 with bytes outside the ANSI code page; it must come back byte for byte,
// so the backend has to convert to and from UTF-16. The Apply that follows is refused because its
// text is not valid UTF-8.
TEST_F(WinInetSystemProxyTest, TextsOutsideTheAnsiCodePageTravelAsUtf16) {
  const std::string server = "socks=h\xc3\xa9te\xe2\x98\x83:1080";
  ASSERT_TRUE(proxy_.Apply({{ProxyOption::Kind::kFlags, 3, {}},
                            {ProxyOption::Kind::kProxyServer, 0, server},
                            {ProxyOption::Kind::kProxyBypass, 0, "<local>"}}));
  EXPECT_EQ(proxy_.Query().value()[1].text, server);
  // Text that is not UTF-8 never reaches WinINet.
  EXPECT_FALSE(proxy_.Apply({{ProxyOption::Kind::kProxyServer, 0, "socks=\xff:1"}}));
}

// The user's setting read before a session comes back after it, through the real WinINet: as
// much of it as this system keeps (Wine keeps the proxy flag and the server text only).
TEST_F(WinInetSystemProxyTest, TheUsersSettingComesBackAfterASession) {
  // A setting with all four flag bits and all three texts, as a user's own configuration might
  // have; Wine keeps only the server and the proxy flag of it.
  const ProxySetting users{
      PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT,
      "proxy.corp.example:3128", "<local>", "http://wpad.corp.example/proxy.pac"};
  ASSERT_TRUE(proxy_.Apply(proxy::RestoreOptions(users)));
  const std::optional<std::vector<ProxyOption>> read = proxy_.Query();
  ASSERT_TRUE(read) << "the flags, server, bypass and script address can be read";
  std::cout << "the setting read back: " << DescribeProxyOptions(*read) << "\n";
  // Turns the option list back into a ProxySetting; a nullopt here would mean the list could not
  // be read as a setting.
  const std::optional<ProxySetting> before = proxy::SettingFromOptions(*read);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->server, users.server);
  if (!RunningUnderWine()) {
    EXPECT_EQ(*before, users);
  }

  // SettingToRestore reads the current setting through proxy_ before the session changes it; it
  // must equal what was just read back.
  const std::optional<ProxySetting> kept = proxy::SettingToRestore(proxy_);
  EXPECT_EQ(kept, before);
  ASSERT_TRUE(proxy_.Apply(proxy::SocksProxyOptions("localhost", 10807)));
  ASSERT_TRUE(proxy::PointsAtSocksProxy(proxy_.Query().value(), "localhost", 10807));
  // ClearSocksProxyIfOurs clears only while the setting still points at localhost:10807, and then
  // writes kept back, so the user's setting reappears.
  EXPECT_EQ(proxy::ClearSocksProxyIfOurs(proxy_, "localhost", 10807, kept),
            proxy::ProxyClear::kCleared);
  EXPECT_EQ(proxy::SettingFromOptions(proxy_.Query().value()), before);
}

// WinINet as Windows documents it: every call is recorded, with a deep copy of an option list.
struct RecordedCall {
  // The handle passed to the set call; the backend is expected to pass null, meaning the global
  // settings.
  void* internet = nullptr;
  DWORD option = 0;
  DWORD length = 0;
  bool has_buffer = false;
  // dwSize as the caller filled it in, compared with the struct's size.
  DWORD list_size = 0;
  bool default_connection = false;
  DWORD option_error = 0;
  // Flag entries are stored as their decimal text, so one vector of text pairs can compare a whole
  // list.
  std::vector<std::pair<DWORD, std::wstring>> entries;  // option and text, or the flags in text
};

// Shared by every scripted test; each clears it before it calls Apply.
std::vector<RecordedCall> recorded_calls;
// The answer given to the per-connection set call only; notifications always succeed.
BOOL scripted_answer = TRUE;

// Stands in for InternetSetOptionW: it records each call and deep-copies the option list, because
// the caller's buffer is gone after the call.
BOOL WINAPI ScriptedSetOption(void* internet, DWORD option, void* buffer, DWORD length) {
  RecordedCall call;
  call.internet = internet;
  call.option = option;
  call.length = length;
  call.has_buffer = buffer != nullptr;
  if (option == INTERNET_OPTION_PER_CONNECTION_OPTION && buffer != nullptr) {
    const auto* list = static_cast<const INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
    call.list_size = list->dwSize;
    // A null pszConnection selects the default (LAN) connection.
    call.default_connection = list->pszConnection == nullptr;
    call.option_error = list->dwOptionError;
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
      const INTERNET_PER_CONN_OPTIONW& entry = list->pOptions[i];
      call.entries.emplace_back(entry.dwOption, entry.dwOption == INTERNET_PER_CONN_FLAGS
                                                    ? std::to_wstring(entry.Value.dwValue)
                                                    : std::wstring(entry.Value.pszValue));
    }
  }
  recorded_calls.push_back(call);
  // Answering FALSE only for the option list lets a test see whether the notifications follow a
  // refusal.
  return option == INTERNET_OPTION_PER_CONNECTION_OPTION ? scripted_answer : TRUE;
}

TEST(ScriptedWinInet, TheOptionListIsHandedOverAsDocumentedThenBothNotifications) {
  recorded_calls.clear();
  scripted_answer = TRUE;
  // The constructor takes the set function to call, so the scripted one replaces WinINet here.
  WinInetSystemProxy proxy(&ScriptedSetOption);
  ASSERT_TRUE(proxy.Apply(proxy::SocksProxyOptions("localhost", 10807)));
  // One set call for the list, then the settings-changed and refresh notifications, in that order.
  ASSERT_EQ(recorded_calls.size(), 3u);
  const RecordedCall& set = recorded_calls[0];
  EXPECT_EQ(set.internet, nullptr);
  EXPECT_EQ(set.option, 75u);
  EXPECT_EQ(set.length, sizeof(INTERNET_PER_CONN_OPTION_LISTW));
  EXPECT_EQ(set.list_size, sizeof(INTERNET_PER_CONN_OPTION_LISTW));
  EXPECT_TRUE(set.default_connection);
  EXPECT_EQ(set.option_error, 0u);
  // Widens each char on its own, which gives the expected UTF-16 text of the bypass list.
  const std::wstring bypass(proxy::kProxyBypassList.begin(), proxy::kProxyBypassList.end());
  EXPECT_EQ(set.entries, (std::vector<std::pair<DWORD, std::wstring>>{
                             {1, L"3"}, {2, L"socks=localhost:10807"}, {3, bypass}}));
  EXPECT_EQ(bypass.size(), 174u);
  // Both notifications go to the global handle with no buffer and a length of 0.
  for (const std::size_t i : {1u, 2u}) {
    EXPECT_EQ(recorded_calls[i].internet, nullptr);
    EXPECT_FALSE(recorded_calls[i].has_buffer);
    EXPECT_EQ(recorded_calls[i].length, 0u);
  }
  EXPECT_EQ(recorded_calls[1].option, 39u) << "settings changed";
  EXPECT_EQ(recorded_calls[2].option, 37u) << "refresh";

  recorded_calls.clear();
  ASSERT_TRUE(proxy.Apply(proxy::DirectConnectionOptions()));
  ASSERT_EQ(recorded_calls.size(), 3u);
  EXPECT_EQ(recorded_calls[0].entries, (std::vector<std::pair<DWORD, std::wstring>>{{1, L"1"}}));
}

TEST(ScriptedWinInet, ARefusedListIsReportedAndNotAnnounced) {
  recorded_calls.clear();
  // Every list is refused from here on; it is reset at the end so that later tests get TRUE again.
  scripted_answer = FALSE;
  WinInetSystemProxy proxy(&ScriptedSetOption);
  EXPECT_FALSE(proxy.Apply(proxy::SocksProxyOptions("localhost", 10807)));
  EXPECT_FALSE(proxy.Apply(proxy::DirectConnectionOptions()));
  // Two refused set calls and nothing else, so no notification follows a refusal.
  ASSERT_EQ(recorded_calls.size(), 2u) << "no notification after a refusal";
  scripted_answer = TRUE;
}

// WinINet's query as Windows documents it: the strings are allocated for the caller, who frees
// them with GlobalFree (an empty one comes back as no string); a system before Windows 7 refuses
// the whole query over INTERNET_PER_CONN_FLAGS_UI.
struct ScriptedQuery {
  // False plays a system before Windows 7, which refuses a query that asks for
  // INTERNET_PER_CONN_FLAGS_UI.
  bool knows_flags_ui = true;
  bool refuse_all = false;
  DWORD flags = PROXY_TYPE_DIRECT;
  DWORD ui_flags = PROXY_TYPE_DIRECT;
  std::wstring server, bypass, script;
  // Records, in order, each flags option asked for, so a test can see the fallback query.
  std::vector<DWORD> asked_flags;  // the flags option of each query
};
ScriptedQuery scripted_query;

// Stands in for InternetQueryOptionW and checks the handle, option, buffer, length and list header
// as Windows does before it answers.
BOOL WINAPI ScriptedQueryOption(void* internet, DWORD option, void* buffer, DWORD* length) {
  if (internet != nullptr || option != INTERNET_OPTION_PER_CONNECTION_OPTION || buffer == nullptr ||
      length == nullptr || *length < sizeof(INTERNET_PER_CONN_OPTION_LISTW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
  if (list->dwSize != sizeof(*list) || list->pszConnection != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Allocates as WinINet does, with GlobalAlloc, so the backend's GlobalFree applies; an empty
  // text gives nullptr. For the text "ab", (2 + 1) * 2 = 6 bytes with the terminator.
  const auto allocated = [](const std::wstring& text) -> wchar_t* {
    if (text.empty()) return nullptr;
    const SIZE_T bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(GlobalAlloc(GMEM_FIXED, bytes));
    if (copy != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    return copy;
  };
  // All entries are checked before any is filled, so a refusal allocates nothing that the caller
  // would have to free.
  for (DWORD i = 0; i < list->dwOptionCount; ++i) {
    const DWORD asked = list->pOptions[i].dwOption;
    if (asked == INTERNET_PER_CONN_FLAGS || asked == INTERNET_PER_CONN_FLAGS_UI)
      scripted_query.asked_flags.push_back(asked);
    const bool known = asked == INTERNET_PER_CONN_FLAGS ||
                       (asked == INTERNET_PER_CONN_FLAGS_UI && scripted_query.knows_flags_ui) ||
                       asked == INTERNET_PER_CONN_PROXY_SERVER ||
                       asked == INTERNET_PER_CONN_PROXY_BYPASS ||
                       asked == INTERNET_PER_CONN_AUTOCONFIG_URL;
    if (!known || scripted_query.refuse_all) {
      // dwOptionError names the index of the refused entry, as WinINet reports it.
      list->dwOptionError = i;
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  for (DWORD i = 0; i < list->dwOptionCount; ++i) {
    INTERNET_PER_CONN_OPTIONW& entry = list->pOptions[i];
    switch (entry.dwOption) {
      case INTERNET_PER_CONN_FLAGS:
        entry.Value.dwValue = scripted_query.flags;
        break;
      case INTERNET_PER_CONN_FLAGS_UI:
        entry.Value.dwValue = scripted_query.ui_flags;
        break;
      case INTERNET_PER_CONN_PROXY_SERVER:
        entry.Value.pszValue = allocated(scripted_query.server);
        break;
      case INTERNET_PER_CONN_PROXY_BYPASS:
        entry.Value.pszValue = allocated(scripted_query.bypass);
        break;
      // After the checks above only INTERNET_PER_CONN_AUTOCONFIG_URL can reach this case.
      default:
        entry.Value.pszValue = allocated(scripted_query.script);
        break;
    }
  }
  return TRUE;
}

// The scripted flags differ between the two options (13 from the dialog's option, 9 from the plain
// one), so the result shows which of them was used.
TEST(ScriptedWinInet, TheQueryAsksForTheDialogsFlagsAndFallsBackToThePlainOnes) {
  // The second argument replaces the query function as the first replaces the set function.
  WinInetSystemProxy proxy(&ScriptedSetOption, &ScriptedQueryOption);
  const struct {
    const char* name;
    bool knows_flags_ui;
    std::vector<DWORD> asked;
    std::uint32_t flags;
  } cases[] = {
      {"Windows 7 and later", true, {INTERNET_PER_CONN_FLAGS_UI}, 13},
      {"an earlier system", false, {INTERNET_PER_CONN_FLAGS_UI, INTERNET_PER_CONN_FLAGS}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets everything, asked_flags included, so each case starts from a clean state.
    scripted_query = {};
    scripted_query.knows_flags_ui = c.knows_flags_ui;
    scripted_query.flags = 9;
    scripted_query.ui_flags = 13;
    scripted_query.server = L"u:p@proxy.corp.example:3128";
    scripted_query.script = L"http://wpad.corp.example/proxy.pac";
    const std::optional<std::vector<ProxyOption>> read = proxy.Query();
    ASSERT_TRUE(read);
    // On an earlier system the query first asks for the dialog's flags, is refused, and asks again
    // with the plain flags.
    EXPECT_EQ(scripted_query.asked_flags, c.asked);
    // The bypass comes back as no string and reads as an empty text.
    EXPECT_EQ(proxy::SettingFromOptions(*read),
              (ProxySetting{c.flags, "u:p@proxy.corp.example:3128", "",
                            "http://wpad.corp.example/proxy.pac"}));
  }
  // A refused query gives nullopt, not a partial list.
  scripted_query = {};
  scripted_query.refuse_all = true;
  EXPECT_EQ(proxy.Query(), std::nullopt);
}

// A restored setting is written with the plain flags option even when it was read from the
// dialog's one, and all three texts travel with it.
TEST(ScriptedWinInet, TheSettingGoesBackThroughThePlainFlagsWithItsThreeTexts) {
  recorded_calls.clear();
  scripted_answer = TRUE;
  WinInetSystemProxy proxy(&ScriptedSetOption);
  ASSERT_TRUE(proxy.Apply(proxy::RestoreOptions(
      {13, "proxy.corp.example:3128", "<local>", "http://wpad.corp.example/proxy.pac"})));
  ASSERT_EQ(recorded_calls.size(), 3u);
  EXPECT_EQ(recorded_calls[0].entries,
            (std::vector<std::pair<DWORD, std::wstring>>{
                {INTERNET_PER_CONN_FLAGS, L"13"},
                {INTERNET_PER_CONN_PROXY_SERVER, L"proxy.corp.example:3128"},
                {INTERNET_PER_CONN_PROXY_BYPASS, L"<local>"},
                {INTERNET_PER_CONN_AUTOCONFIG_URL, L"http://wpad.corp.example/proxy.pac"}}));
}

// ---- Windows Sockets connections ------------------------------------------------------------

TEST(Win32LoopbackConnector, ConnectsSendsReceivesAndSeesTheEnd) {
  // Echoes the first chunk it receives, then returns, after which the test expects the end of the
  // stream.
  LoopbackServer echo([](ByteStream& client) {
    std::array<char, 64> buffer{};
    const ReadResult read = client.Receive(buffer, std::chrono::seconds(20));
    if (read.status == ReadResult::Status::kData) {
      client.SendAll(std::string_view(buffer.data(), read.size), std::chrono::seconds(20));
    }
  });
  ASSERT_NE(echo.port(), 0);
  std::unique_ptr<ByteStream> stream =
      Win32LoopbackConnector().Connect(echo.port(), milliseconds(5000));
  ASSERT_TRUE(stream);
  std::array<char, 64> buffer{};
  // Nothing has been sent yet, so a short receive must time out and not report the end.
  EXPECT_EQ(stream->Receive(buffer, milliseconds(50)).status, ReadResult::Status::kTimeout);
  ASSERT_TRUE(stream->SendAll("ping", milliseconds(5000)));
  const ReadResult read = stream->Receive(buffer, milliseconds(5000));
  ASSERT_EQ(read.status, ReadResult::Status::kData);
  EXPECT_EQ(std::string_view(buffer.data(), read.size), "ping");
  // The server's handler has returned after the echo, so the next read reports kEnd.
  EXPECT_EQ(stream->Receive(buffer, milliseconds(5000)).status, ReadResult::Status::kEnd);
}

TEST(Win32LoopbackConnector, AClosedPortIsRefused) {
  // A free loopback port has no listener, so connecting to it is refused.
  const std::uint16_t closed = Win32Sockets().FindFreeLoopbackPort();
  ASSERT_NE(closed, 0);
  EXPECT_FALSE(Win32LoopbackConnector().Connect(closed, milliseconds(5000)));
}

// ---- The delay through a SOCKS5 proxy -------------------------------------------------------

class DelayThroughWinsockTest : public ::testing::Test {
 protected:
  // The delay in milliseconds, or -1, through the SOCKS server on port; phase bounds each step of
  // the measurement.
  int Measure(std::uint16_t port, const std::string& url,
              milliseconds phase = proxy::kDelayPhaseLimit) {
    return proxy::MeasureDelay(proxy::DelayNetwork{connector_, channels_}, port, url, phase);
  }
  Win32LoopbackConnector connector_;
  SchannelChannels channels_;
};

TEST_F(DelayThroughWinsockTest, TheDelayIsAtLeastTheServersLatency) {
  SocksStandIn socks(SocksStandIn::Mode::kServe, milliseconds(60));
  LoopbackServer server([&](ByteStream& client) { socks.Serve(client); });
  ASSERT_NE(server.port(), 0);
  EXPECT_GE(Measure(server.port(), "http://example.org:8080/generate_204"), 60);
  const std::vector<SocksStandIn::Request> requests = socks.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // SOCKS5 address type 3 is a domain name: the host goes to the proxy unresolved.
  EXPECT_EQ(requests[0].address_type, 3);
  EXPECT_EQ(requests[0].host, "example.org");
  EXPECT_EQ(requests[0].port, 8080);
  // A HEAD request with the port in the Host header and the connection closed after the answer.
  EXPECT_EQ(requests[0].http_request,
            "HEAD /generate_204 HTTP/1.1\r\nHost: example.org:8080\r\n"
            "User-Agent: Corvane/1.0\r\nConnection: close\r\n\r\n");
}

TEST_F(DelayThroughWinsockTest, AMisbehavingProxyOrAClosedPortGivesMinusOne) {
  // Each mode breaks a different step: the greeting, the connect reply, or the HTTP answer.
  for (const SocksStandIn::Mode mode :
       {SocksStandIn::Mode::kGarbageGreeting, SocksStandIn::Mode::kCloseAfterGreeting,
        SocksStandIn::Mode::kSilent, SocksStandIn::Mode::kRefuseConnect,
        SocksStandIn::Mode::kGarbageHttp, SocksStandIn::Mode::kHttpNeverAnswers}) {
    SocksStandIn socks(mode);
    LoopbackServer server([&](ByteStream& client) { socks.Serve(client); });
    // The phase limit of 500 ms keeps the silent modes from holding the test for the default
    // limit.
    EXPECT_EQ(Measure(server.port(), "http://example.org/", milliseconds(500)), -1)
        << static_cast<int>(mode);
  }
  // Nothing listens on a free port, so the connection to the proxy itself fails.
  EXPECT_EQ(Measure(Win32Sockets().FindFreeLoopbackPort(), "http://example.org/"), -1);
}

TEST_F(DelayThroughWinsockTest, HttpsToAServerThatSpeaksNoTlsGivesMinusOne) {
  // The stand-in's web server waits for a request head and never answers the client hello.
  SocksStandIn socks(SocksStandIn::Mode::kServe, milliseconds(0));
  LoopbackServer server([&](ByteStream& client) { socks.Serve(client); });
  // The handshake never gets an answer, so the measurement ends at the 2000 ms phase limit with
  // -1.
  EXPECT_EQ(Measure(server.port(), "https://example.org/", milliseconds(2000)), -1);
}

}  // namespace
}  // namespace corvane::platform::win32
