// Each linear search must give the first match and group 1 that std::regex gives for the
// expression it stands for. std::regex is safe on these small inputs.
#include "corvane/engine/config/text_pattern.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <regex>

#include "corvane/engine/config/config_patterns.h"

namespace corvane::config {
namespace {

// One pattern under test, the std::regex expression it must agree with, whether that expression is
// compiled case-insensitively, and its own pieces for random texts.
struct Case {
  const char* name;
  const TextPattern& pattern;
  const char* expression;
  bool ignore_case;
  std::vector<std::string> pieces;  // what random texts are made of
};

// Pieces every pattern meets: structure, white space, digits, near-misses and odd bytes.
const std::vector<std::string>& CommonPieces() {
  // Built on first call. std::string(1, '\0') is used because a "\0" literal would convert to an
  // empty string; tabs, vertical tabs, form feeds and non-ASCII bytes test how white space and
  // other bytes are treated.
  static const std::vector<std::string> pieces = {
      " ",     "\n",    "\t", "\r\n", ":",  ": ", " : ",      "\"",
      "\"v\"", ",",     "{",  "}",    "[",  "]",  "1",        "80",
      "443",   "70000", "x",  "\\\"", "\v", "\f", "\xc3\xa9", std::string(1, '\0')};
  return pieces;
}

std::vector<Case> Cases() {
  namespace p = patterns;
  // Whole members with varied spacing, broken ones, and filler that pushes gaps past bounds.
  const std::vector<std::string> address = {"\"address\": \"h.example\"",
                                            "\"address\" :\"10.0.0.1:443\"", "\"address\":\"\"",
                                            "\"address\"", "\"ADDRESS\": \"u\""};
  // The port near-misses: a quoted number, which (\d+) rejects, a bare key, a capitalized key, and
  // a line break inside the spacing.
  const std::vector<std::string> port = {"\"port\": 1080", "\"port\" :\n10808", "\"port\":\"80\"",
                                         "\"port\"", "\"Port\": 5"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Filler runs are sized so that two fit a pattern's gap bound and three do not: 700 gives 1400
  // within 2000 and 2100 beyond it for server 1, and likewise 400 and 450 against 1000, 900
  // against 2000, 200 against 500 and 120 against 300. Near-misses such as "hysteria2", "VLESS",
  // "socks5" and "socks-inn" check that a listed word must end at its closing quote and match in
  // exact case.
  return {
      {"panel host",
       p::PanelHost(),
       R"re("panelHost"\s*:\s*"([^"]+)")re",
       true,
       {"\"panelHost\": \"p.example\"", "\"PANELHOST\":\"1.2.3.4\"", "\"panelhost\" : \"\"",
        "\"panelHos\": \"x\"", "\"panelHost\""}},
      {"bypass list",
       p::BypassList(),
       R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re",
       true,
       {"\"bypassSubnets\": [", "\"BypassSubnets\":[\"10.0.0.0/8\"]", "\"bypasssubnets\" : []",
        "\"10.0.0.0/8\"", "]"}},
      {"list item",
       p::ListItem(),
       R"re("([^"]+)")re",
       false,
       {"\"a\"", "\"\"", "10.0.0.0/8", "\""}},
      {"ipv6 listen",
       p::Ipv6LoopbackListen(),
       R"re("listen"\s*:\s*"\[::1\]")re",
       false,
       {"\"listen\": \"[::1]\"", "\"listen\":\"::1\"", "\"listen\" :\"[::1]", "\"[::1]\""}},
      {"server 1", p::ServerAddress(1),
       R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re", false,
       plus({"\"outbounds\": [", std::string(700, 'z')}, address)},
      {"server 2", p::ServerAddress(2),
       R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re",
       false,
       plus({"\"protocol\": \"vless\"", "\"protocol\":\"shadowsocks\"",
             "\"protocol\" : \"hysteria2\"", "\"protocol\":\"VLESS\"", "\"protocol\": \"trojan\"",
             std::string(400, 'z')},
            address)},
      {"server 3", p::ServerAddress(3), R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re",
       false, plus({"\"vnext\": [", std::string(450, 'z')}, address)},
      {"server 4", p::ServerAddress(4), R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re",
       false, plus({"\"servers\": [", std::string(450, 'z')}, address)},
      {"server 5",
       p::ServerAddress(5),
       R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re",
       false,
       {"\"protocol\": \"wireguard\"", "\"protocol\":\"wireguards\"",
        "\"endpoint\": \"e.example:51820\"", "\"endpoint\":\"\"", std::string(900, 'z')}},
      {"tun tagged port", p::TunTaggedSocksPort(),
       R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re", false,
       plus({"\"tag\": \"socks\"", "\"tag\":\"socks-in\"", "\"tag\" : \"in_proxy\"",
             "\"tag\":\"socks-i\""},
            port)},
      {"tun protocol port", p::TunSocksProtocolPort(),
       R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re", false,
       plus({"\"protocol\": \"socks\"", "\"protocol\":\"socks5\"", std::string(200, 'z')}, port)},
      {"tun reverse port", p::TunReverseSocksPort(),
       R"re("port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks")re", false,
       plus({"\"protocol\": \"socks\"", "\"protocol\":\"socks5\"", std::string(120, 'z'), "12345"},
            port)},
      {"proxy tagged port", p::ProxyTaggedPort(),
       R"re("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))re", false,
       plus({"\"tag\": \"in_proxy\"", "\"tag\":\"in_proxy2\""}, port)},
      {"proxy protocol port", p::ProxySocksProtocolPort(),
       R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re", false,
       plus({"\"protocol\": \"socks\"", "\"protocol\":\"sock\""}, port)},
      {"proxy inbounds port", p::ProxyInboundsPort(), R"re("inbounds"[\s\S]*?"port"\s*:\s*(\d+))re",
       false, plus({"\"inbounds\": [", "\"inbound\""}, port)},
      {"port member", p::PortMember(), R"re("port"\s*:\s*(\d+))re", false,
       plus({"\"ports\": 1"}, port)},
      {"loopback port",
       p::LoopbackPort(),
       R"re(127\.0\.0\.1\s*:\s*(\d+))re",
       false,
       {"127.0.0.1:10085", "127.0.0.1 : 80", "127.0.0.", "127a0.0.1:1", "127.0.0.1:", "127.0.0.1"}},
      {"api key",
       p::ApiKey(),
       R"re("api"\s*:\s*)re",
       false,
       {"\"api\": {", "\"API\":", "\"api\"", "\"apis\":"}},
      {"log object",
       p::LogObject(),
       R"re("log"\s*:\s*\{)re",
       false,
       {"\"log\": {", "\"log\" :\n{", "\"log\":", "\"loglevel\": {"}},
      {"api body",
       p::ApiBody(),
       R"re("api"\s*:\s*\{([\s\S]*?)\})re",
       true,
       {"\"api\": {", "\"Api\":{", "\"API\" : {", "\"listen\":\"127.0.0.1:1\"", "\"api\":"}},
      {"listen value",
       p::ListenValue(),
       R"re("listen"\s*:\s*"([^"]+)")re",
       false,
       {"\"listen\": \"a:1\"", "\"listen\":\"\"", "\"listen\"", "\"Listen\": \"x\""}},
      {"address value", p::AddressValue(), R"re("address"\s*:\s*"([^"]+)")re", false, address},
      {"socks tag",
       p::TunSocksTag(),
       R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)")re",
       false,
       {"\"tag\": \"socks\"", "\"tag\":\"socks-in\"", "\"tag\":\"socks-inn\"",
        "\"tag\" : \"in_proxy\"", "\"tag\":\"socks-"}},
  };
}

// A match reduced to its span and group 1 text, with the default value meaning no match, so the
// defaulted == used by ASSERT_EQ compares whole results.
struct Found {
  bool matched = false;
  std::size_t begin = 0, end = 0;
  std::string capture;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& found) {
  if (!found.matched) return out << "no match";
  return out << "[" << found.begin << "," << found.end << ") group 1 \"" << found.capture << "\"";
}

// The first match std::regex_search finds; an expression without a group reports an empty capture,
// which the linear side must give as well.
Found Reference(const std::regex& expression, const std::string& text) {
  std::smatch match;
  if (!std::regex_search(text, match, expression)) return {};
  const std::size_t begin = static_cast<std::size_t>(match.position(0));
  return {true, begin, begin + static_cast<std::size_t>(match.length(0)),
          match.size() > 1 ? match[1].str() : std::string()};
}

// The linear search's first match in the same form; Capture reads group 1 from the text by offset.
Found Linear(const TextPattern& pattern, const std::string& text) {
  const std::optional<TextMatch> match = pattern.Search(text);
  if (!match) return {};
  return {true, match->begin, match->end, std::string(match->Capture(text))};
}

// One test per pattern, so that each stays well within a test's time limit where std::regex is
// slow (sanitizer builds on a busy machine).
class TextPatternAgainstStdRegex : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TextPatternAgainstStdRegex, AgreesOnGeneratedTexts) {
  const std::vector<Case> cases = Cases();
  const Case& c = cases.at(GetParam());
  // Each pattern gets its own seed, so runs repeat exactly and patterns do not share a random
  // stream; 45% of pieces come from the pattern's own list and the rest from the common one, up to
  // 24 pieces per text.
  std::mt19937 random(424242 + static_cast<unsigned>(GetParam()));
  auto flags = std::regex::ECMAScript;
  if (c.ignore_case) flags |= std::regex::icase;
  const std::regex expression(c.expression, flags);
  std::uniform_int_distribution<std::size_t> pick(0, c.pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_common(0, CommonPieces().size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  std::bernoulli_distribution specific(0.45);
  int matches = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) {
      text += specific(random) ? c.pieces[pick(random)] : CommonPieces()[pick_common(random)];
    }
    const Found expected = Reference(expression, text);
    matches += expected.matched;
    // ASSERT stops at the first disagreement and prints the case name and the text that caused it.
    ASSERT_EQ(Linear(c.pattern, text), expected) << c.name << " on \"" << text << '"';
  }
  // The generator must actually reach matches, or the comparison proves little.
  EXPECT_GT(matches, 30) << c.name;
}

// Indexes 0 to n - 1, one per entry of Cases(), used as the test parameters.
std::vector<std::size_t> CaseIndexes() {
  std::vector<std::size_t> indexes(Cases().size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  return indexes;
}

// Each instance is named after its case, with every non-alphanumeric byte turned into '_', so
// "server 1" becomes server_1, as gtest test names allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EachPattern, TextPatternAgainstStdRegex,
                         ::testing::ValuesIn(CaseIndexes()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (const char ch : std::string(Cases().at(info.param).name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(TextPattern, SearchStartsWhereItIsTold) {
  // Each search starts where the last match ended, so the three members come in turn, the last
  // with no space after its colon; a start beyond the end gives no match.
  const std::string text = R"re("port": 1, "port": 22, "port":333)re";
  std::vector<std::string> ports;
  for (auto match = patterns::PortMember().Search(text); match;
       match = patterns::PortMember().Search(text, match->end)) {
    ports.emplace_back(match->Capture(text));
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"1", "22", "333"}));
  EXPECT_FALSE(patterns::PortMember().Search(text, text.size() + 5));
}

TEST(TextPattern, AcceptedSearchTriesLaterStartsInOrder) {
  const std::string text = R"re("port": 1, "port": 22, "port":333)re";
  // The predicate rejects "1", whose capture has one digit, so the search goes on from later
  // starts and accepts "22".
  const auto match = patterns::PortMember().SearchAccepted(
      text, 0, [&](const TextMatch& m) { return m.Capture(text).size() == 2; });
  ASSERT_TRUE(match);
  EXPECT_EQ(match->Capture(text), "22");
}

TEST(TextPattern, StaysLinearOnHugeAdversarialTexts) {
  // Each shape made to fail late many times over; quadratic work here would not finish.
  const std::size_t size = 4 << 20;
  std::string heads;
  while (heads.size() < size) heads += "\"outbounds\"\"protocol\":\"vless\"\"tag\":\"socks\"";
  EXPECT_FALSE(patterns::ServerAddress(1).Search(heads));
  EXPECT_FALSE(patterns::ServerAddress(2).Search(heads));
  EXPECT_FALSE(patterns::TunTaggedSocksPort().Search(heads));
  std::string brackets;
  while (brackets.size() < size) brackets += "\"bypassSubnets\":[\"a\",";
  EXPECT_FALSE(patterns::BypassList().Search(brackets));
  // A run of quotes holds only empty strings, which [^"]+ rejects.
  const std::string quotes(size, '"');
  EXPECT_FALSE(patterns::ListItem().Search(quotes));
  // The protocol lies 4 MiB after the port, far beyond the 300-byte gap.
  std::string far = "\"port\": 1" + std::string(size, ' ') + "\"protocol\": \"socks\"";
  EXPECT_FALSE(patterns::TunReverseSocksPort().Search(far));
}

std::string Folded(std::string text) {
  for (char& c : text) {
    // Only ASCII A to Z are lowered; every other byte, non-ASCII ones included, stays as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// What TextFinder::Find must answer: the first occurrence starting in [from, last_start].
std::size_t PlainFind(const std::string& text, const std::string& literal, bool ignore_case,
                      std::size_t from, std::size_t last_start) {
  const std::size_t found =
      ignore_case ? Folded(text).find(Folded(literal), from) : text.find(literal, from);
  // Unlike std::string::find, an occurrence that starts after last_start counts as none, even when
  // one exists further on.
  return found != std::string::npos && found <= last_start ? found : std::string::npos;
}

TEST(TextFinder, AgreesWithPlainFindAcrossTheSampledScan) {
  // Long texts switch from the plain search to the sampled one some way into a scan; the
  // literal is placed on both sides of every distance where that could happen, in filler made
  // of the literal's own bytes in both cases, so that the anchor byte hits everywhere.
  constexpr std::size_t kNear = 64 * 1024;
  // The filler holds near-misses of the longer literals, such as "panelHos" without its t and tAg
  // without quotes, and real occurrences of the short ones (g", a quote, h), so for those the
  // first hit can come before the placed one.
  const std::string filler_piece = "\"ta\" tAg \"Tg\" aG\" \"t \"panelHos\" PANELHOST\" h";
  std::string filler;
  while (filler.size() < 3 * kNear) filler += filler_piece;
  struct Case {
    std::string literal;
    std::string placed;  // what stands in the text
    bool ignore_case;
  };
  const Case cases[] = {{"\"tag\"", "\"tag\"", false},
                        {"g\"", "g\"", false},
                        {"\"", "\"", false},
                        {"\"tag\"", "\"TaG\"", true},
                        {"\"panelHost\"", "\"PANELhost\"", true},
                        {"H", "h", true}};
  for (const Case& c : cases) {
    for (const std::size_t from : {std::size_t{0}, std::size_t{7}, std::size_t{1000}}) {
      for (const std::size_t distance :
           {kNear - 2, kNear - 1, kNear, kNear + 1, 2 * kNear + 3, std::size_t{0}}) {
        std::string text = filler;
        // The placement is clamped so the placed text fits; with distance 0 it lands right at
        // from.
        const std::size_t at = std::min(from + distance, text.size() - c.placed.size());
        text.replace(at, c.placed.size(), c.placed);
        // The bounds are no bound, exactly the placement, one before it, the text's end, the start
        // itself and kNear past it; when at is 0, at - 1 wraps to the largest size_t and acts like
        // no bound.
        for (const std::size_t last_start :
             {std::string::npos, at, at - 1, text.size(), from, from + kNear}) {
          EXPECT_EQ(TextFinder(c.literal, text, c.ignore_case).Find(from, last_start),
                    PlainFind(text, c.literal, c.ignore_case, from, last_start))
              << c.literal << (c.ignore_case ? " any case" : "") << " from " << from
              << " placed at " << at << " last " << last_start;
        }
      }
    }
  }
}

TEST(TextFinder, OneFinderFindsEveryOccurrenceInOrder) {
  std::mt19937 random(5);
  std::string text;
  const std::string pieces[] = {"\"", "o", "u", "t", "\"outbound\"", "s", " ", "{"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> rare(0, 40000);
  while (text.size() < (1u << 20)) {
    // A fixed seed gives the same 1 MiB text each run, made of near-miss "outbound" pieces and
    // scattered letters around the literal, inserted with a chance of 1 in 40001 per step.
    text += rare(random) == 0 ? "\"outbounds\"" : pieces[pick(random)];
  }
  const std::string literal = "\"outbounds\"";
  std::vector<std::size_t> expected;
  // Positions come from std::string::find, restarting one byte after each hit, so overlapping hits
  // would be counted too.
  for (std::size_t at = text.find(literal); at != std::string::npos;
       at = text.find(literal, at + 1))
    expected.push_back(at);
  // At least six occurrences, so one finder is reused across many calls.
  ASSERT_GT(expected.size(), 5u);
  TextFinder finder(literal, text);
  std::vector<std::size_t> found;
  for (std::size_t at = finder.Find(0); at != std::string::npos; at = finder.Find(at + 1))
    found.push_back(at);
  EXPECT_EQ(found, expected);
  // The text holds no upper-case letters, so a case-blind search for a mixed-case literal must
  // report exactly the same positions.
  TextFinder any_case("\"OutBounds\"", text, true);
  found.clear();
  for (std::size_t at = any_case.Find(0); at != std::string::npos; at = any_case.Find(at + 1))
    found.push_back(at);
  EXPECT_EQ(found, expected);
  // Starting past the last occurrence, or past the end of the text, yields npos.
  EXPECT_EQ(FindText(text, literal, expected.back() + 1), std::string::npos);
  EXPECT_EQ(FindText(text, literal, text.size() + 1), std::string::npos);
}

}  // namespace
}  // namespace corvane::config
