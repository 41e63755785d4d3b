#include "corvane/engine/config/socks_port_rules.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "corvane/engine/config/config_patterns.h"

namespace corvane::config {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
// How far ahead of the pass the first search for a key looks: a pass over a configuration of
// ordinary size settles within a few hundred bytes of its keys.
constexpr std::size_t kFirstKeyStretch = 512;

}  // namespace

std::optional<TextMatch> DirectPortMember(std::string_view text, const TextSpan& object) {
  std::size_t depth = 0;
  for (std::size_t i = object.open + 1; i < object.close && i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (depth == 0) {
        if (auto port = patterns::PortMember().MatchAt(text, i)) return port;
      }
      const std::size_t after = SkipJsonString(text, i);
      if (after == kNone) return std::nullopt;
      i = after - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<TextMatch> PortOfObjectWithKey(std::string_view text, const TextPattern& key) {
  // One forward pass over the text with a stack of open containers. An object qualifies once it
  // has both a key and a direct port member; the answer is the qualifying object whose first key
  // comes first. The pass stops as soon as no open object with an earlier key can still qualify.
  struct Frame {
    bool object;
    std::size_t first_key;
    std::optional<TextMatch> port;
    bool Keyed() const { return object && first_key != kNone; }
    bool Qualifies() const { return Keyed() && port.has_value(); }
  };
  std::vector<Frame> frames;
  std::optional<TextMatch> next_key = key.Search(text);
  if (!next_key) return std::nullopt;
  std::size_t best_key = kNone;
  std::optional<TextMatch> best_port;
  bool recheck = false;  // whether the answer may have become final

  const auto consider = [&](const Frame& frame) {
    if (frame.Qualifies() && frame.first_key < best_key) {
      best_key = frame.first_key;
      best_port = frame.port;
      recheck = true;
    }
  };
  const auto close_top = [&] {
    const Frame& frame = frames.back();
    consider(frame);
    if (frame.Keyed() && !frame.Qualifies()) recheck = true;
    frames.pop_back();
  };
  const auto settled = [&] {
    if (!best_port) return false;
    for (const Frame& frame : frames) {
      if (frame.Keyed() && !frame.Qualifies() && frame.first_key < best_key) return false;
    }
    return true;
  };
  // Keys up to `position` belong to the innermost open container (a string never opens one).
  // Keys are looked for in stretches ahead of the pass, each twice as long as the one before, so
  // a few searches cover any distance between keys, and a pass that settles early has searched
  // little beyond where it came. `next_key`, when set, is the first key at or after `key_from`;
  // otherwise no key starts before `key_from` that the pass has not taken.
  std::size_t key_from = next_key->begin;
  std::size_t stretch = kFirstKeyStretch;
  const auto take_keys = [&](std::size_t position) {
    for (;;) {
      if (!next_key) {
        if (key_from > position) return;
        const std::size_t last = std::max(position, key_from + stretch);
        next_key = key.SearchStartingBy(text, key_from, last);
        if (!next_key) {
          key_from = last + 1;
          stretch *= 2;
          return;
        }
      }
      if (next_key->begin > position) return;
      if (!frames.empty() && frames.back().first_key == kNone) {
        frames.back().first_key = next_key->begin;
        consider(frames.back());
      }
      key_from = next_key->begin + 1;
      next_key.reset();
    }
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '"' && c != '{' && c != '}' && c != '[' && c != ']') continue;
    take_keys(i);
    if (recheck) {
      recheck = false;
      if (settled()) return best_port;
    }
    if (c == '"') {
      // Only an object's port can count; most strings of a large text stand in arrays.
      if (!frames.empty() && frames.back().object && !frames.back().port) {
        frames.back().port = patterns::PortMember().MatchAt(text, i);
        consider(frames.back());
      }
      const std::size_t after = SkipJsonString(text, i);
      if (after == kNone) break;
      take_keys(after - 1);
      i = after - 1;
    } else if (c == '{' || c == '[') {
      frames.push_back(Frame{c == '{', kNone, std::nullopt});
    } else if (!frames.empty()) {
      close_top();
    }
  }
  take_keys(text.size());
  // Containers the text never closes end with it.
  while (!frames.empty()) close_top();
  return best_port;
}

std::optional<TextMatch> FirstInboundPort(std::string_view text) {
  const std::optional<TextSpan> inbounds = TopLevelArray(text, "inbounds");
  if (!inbounds) return std::nullopt;
  for (const TextSpan& element : ObjectElements(text, *inbounds)) {
    if (auto port = DirectPortMember(text, element)) return port;
  }
  return std::nullopt;
}

std::optional<long> PortDigitsValue(std::string_view digits) {
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::uint16_t PortLow16(std::string_view digits) {
  // Arithmetic modulo 2^32 keeps the low 16 bits exact.
  std::uint32_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return static_cast<std::uint16_t>(value);
}

}  // namespace corvane::config
