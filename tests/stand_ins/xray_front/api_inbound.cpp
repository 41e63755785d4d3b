/*
 * Adds to a JSON configuration an inbound that serves the API on the address in the api object's
 * listen member, plus a routing rule that sends that inbound to the API's tag, by splicing text
 * into the configuration rather than rebuilding it. WithApiInbound reads the members it needs with
 * Member and ValueText, checks the address with SplitAddress and checks the tag against existing
 * inbounds with HasInboundTagged. It then gathers each addition as an Insertion at a byte offset
 * of the unchanged input. The insertions are applied from the highest offset down on a copy, so
 * every offset still points where it was taken. Any shape it cannot extend returns nothing.
 */
#include "api_inbound.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "corvane/engine/config/json_text.h"

namespace corvane::xray_front {
namespace {

using config::JsonMember;
using config::ObjectMembers;

// The last member named `key` (the core, like any JSON reader in Go, keeps the last of
// duplicates).
std::optional<JsonMember> Member(std::string_view text, std::size_t object, std::string_view key) {
  std::optional<JsonMember> found;
  for (const JsonMember& member : ObjectMembers(text, object)) {
    if (member.key == key) found = member;
  }
  return found;
}

// The raw text of the value, quotes and brackets included; the IsString, IsObject and IsArray
// tests below look only at its first character.
std::string_view ValueText(std::string_view text, const JsonMember& member) {
  return text.substr(member.value_begin, member.value_end - member.value_begin);
}

// At least two characters, so that stripping the quotes in SplitAddress leaves a valid range,
// possibly empty.
bool IsString(std::string_view value) { return value.size() >= 2 && value.front() == '"'; }
bool IsObject(std::string_view value) { return !value.empty() && value.front() == '{'; }
bool IsArray(std::string_view value) { return !value.empty() && value.front() == '['; }

// HOST:PORT split at the last colon; nothing unless PORT is 1 to 65535 and HOST is plain text.
std::optional<std::pair<std::string, std::uint16_t>> SplitAddress(std::string_view quoted) {
  const std::string_view address = quoted.substr(1, quoted.size() - 2);
  // The last colon is used, so a host that itself holds colons keeps them; a colon at position 0
  // means an empty host and is refused.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view host = address.substr(0, colon);
  // The host is later copied unescaped into a JSON string, so a backslash or quote in it could
  // change the generated text; such hosts are refused.
  if (host.find_first_of("\\\"") != std::string_view::npos) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars must consume every digit, so "10085x" stops early and is refused, as are an empty
  // port, 0, and values past 65535 such as 70000.
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

// Whether some element of the inbounds array has a "tag" whose raw text, quotes included, equals
// `quoted_tag`.
bool HasInboundTagged(std::string_view text, const std::optional<JsonMember>& inbounds,
                      std::string_view quoted_tag) {
  if (!inbounds || !IsArray(ValueText(text, *inbounds))) return false;
  // Without the array's closing bracket its extent is unknown, and no tag is taken as present.
  const std::optional<std::size_t> close = config::MatchingClose(text, inbounds->value_begin);
  if (!close) return false;
  const auto elements =
      config::ObjectElements(text, config::TextSpan{inbounds->value_begin, *close});
  return std::any_of(elements.begin(), elements.end(), [&](const config::TextSpan& inbound) {
    // inbound.open is the offset of each element's opening brace, the object that Member searches.
    const std::optional<JsonMember> tag = Member(text, inbound.open, "tag");
    return tag && ValueText(text, *tag) == quoted_tag;
  });
}

// Whether the object or array opening at `open` holds nothing.
bool IsEmptyContainer(std::string_view text, std::size_t open) {
  // Skips blanks after the opening bracket; text that ends there counts as empty too.
  const std::size_t next = text.find_first_not_of(" \t\r\n", open + 1);
  return next == std::string_view::npos || text[next] == '}' || text[next] == ']';
}

// Text to splice into the copy of the configuration before byte `at` of the original.
struct Insertion {
  std::size_t at;
  std::string text;
};

// `item` as the first element or member of the container opening at `open`.
Insertion First(std::string_view text, std::size_t open, const std::string& item) {
  // A trailing comma separates the item from the existing first entry, while an empty container
  // takes it bare: [] becomes [X], and [Y] becomes [X,Y].
  return {open + 1, IsEmptyContainer(text, open) ? item : item + ","};
}

}  // namespace

std::optional<std::string> WithApiInbound(std::string_view config) {
  // The first '{' in the text is taken as the opening of the root object.
  const std::size_t root = config.find('{');
  if (root == std::string_view::npos) return std::nullopt;
  const std::optional<JsonMember> api = Member(config, root, "api");
  if (!api || !IsObject(ValueText(config, *api))) return std::nullopt;
  const std::optional<JsonMember> listen = Member(config, api->value_begin, "listen");
  const std::optional<JsonMember> tag = Member(config, api->value_begin, "tag");
  if (!listen || !tag || !IsString(ValueText(config, *listen)) ||
      !IsString(ValueText(config, *tag))) {
    return std::nullopt;
  }
  const auto address = SplitAddress(ValueText(config, *listen));
  const std::string quoted_tag(ValueText(config, *tag));
  // A tag whose text is just two quotes is empty and refused, as is an address SplitAddress
  // rejects.
  if (!address || quoted_tag == "\"\"") return std::nullopt;
  const std::optional<JsonMember> inbounds = Member(config, root, "inbounds");
  // If an inbound already carries the API's tag, nothing is added.
  if (HasInboundTagged(config, inbounds, quoted_tag)) return std::nullopt;

  // quoted_tag keeps its own quotes and escapes, so it goes in verbatim; the host, checked for
  // quotes and backslashes above, is quoted here.
  const std::string inbound = "{\"tag\": " + quoted_tag + ", \"listen\": \"" + address->first +
                              "\", \"port\": " + std::to_string(address->second) +
                              ", \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": "
                              "\"127.0.0.1\"}}";
  const std::string rule = "{\"type\": \"field\", \"inboundTag\": [" + quoted_tag +
                           "], \"outboundTag\": " + quoted_tag + "}";

  // Every position is computed against the original `config`, never against text already changed.
  std::vector<Insertion> insertions;
  std::string new_members;  // top-level members the configuration lacks
  // An existing array gets the inbound as its first element, and a missing member is built in
  // new_members; any other kind of value returns nothing.
  if (inbounds && IsArray(ValueText(config, *inbounds))) {
    insertions.push_back(First(config, inbounds->value_begin, inbound));
  } else if (!inbounds) {
    // The trailing comma joins this member to whatever member follows at the root; the last such
    // comma is dropped below when the root is empty.
    new_members += "\"inbounds\": [" + inbound + "],";
  } else {
    return std::nullopt;  // not a list: the core's own check reports it
  }
  const std::optional<JsonMember> routing = Member(config, root, "routing");
  if (routing && IsObject(ValueText(config, *routing))) {
    const std::optional<JsonMember> rules = Member(config, routing->value_begin, "rules");
    if (rules && IsArray(ValueText(config, *rules))) {
      insertions.push_back(First(config, rules->value_begin, rule));
    } else if (!rules) {
      // A routing object without rules gets a whole rules member as its first member; First adds
      // the comma when routing has other members.
      insertions.push_back(First(config, routing->value_begin, "\"rules\": [" + rule + "]"));
    } else {
      return std::nullopt;
    }
  } else if (!routing) {
    new_members += "\"routing\": {\"rules\": [" + rule + "]},";
  } else {
    return std::nullopt;
  }
  if (!new_members.empty()) {
    // Each new member ends with a comma, and in an empty root the final one is popped, so {}
    // becomes {"inbounds": [...],"routing": {...}}.
    if (IsEmptyContainer(config, root)) new_members.pop_back();
    insertions.push_back({root + 1, new_members});
  }

  // From the last position back, so that earlier positions stay valid.
  std::sort(insertions.begin(), insertions.end(),
            [](const Insertion& a, const Insertion& b) { return a.at > b.at; });
  // With offsets in falling order, inserting at 50 before 10 leaves 10 valid, while the other
  // order would shift the text meant for 50.
  std::string out(config);
  for (const Insertion& insertion : insertions) out.insert(insertion.at, insertion.text);
  return out;
}

}  // namespace corvane::xray_front
