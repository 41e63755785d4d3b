#include "corvane/engine/config/core_written_files.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "corvane/engine/config/json_text.h"

namespace corvane::config {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpaces(std::string_view text, std::size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key's characters folded the way the core's reader matches member names without regard to
// case: ASCII letters to lower case, and the two characters outside ASCII whose simple case
// folding reaches an ASCII letter (KELVIN SIGN to "k", LATIN SMALL LETTER LONG S to "s").
// Any other character outside ASCII stays as a marker that matches no name. Escapes are
// decoded; nullopt for one that is malformed.
std::optional<std::string> FoldedKey(std::string_view raw) {
  std::string folded;
  auto add = [&folded](std::uint32_t code) {
    if (code < 0x80) {
      folded.push_back(static_cast<char>(code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code));
    } else if (code == 0x212A) {
      folded.push_back('k');
    } else if (code == 0x017F) {
      folded.push_back('s');
    } else {
      folded.push_back('\x7f');
    }
  };
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\\') {
      if (i + 1 >= raw.size()) return std::nullopt;
      const char kind = raw[i + 1];
      if (kind != 'u') {
        add(kind == 'n'   ? '\n'
            : kind == 't' ? '\t'
            : kind == 'r' ? '\r'
            : kind == 'b' ? '\b'
            : kind == 'f' ? '\f'
                          : static_cast<unsigned char>(kind));
        i += 2;
        continue;
      }
      if (i + 6 > raw.size()) return std::nullopt;
      std::uint32_t code = 0;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int digit = HexValue(raw[k]);
        if (digit < 0) return std::nullopt;
        code = code * 16 + static_cast<std::uint32_t>(digit);
      }
      add(code);  // a surrogate half folds to the marker, like any character outside ASCII
      i += 6;
    } else if (c < 0x80) {
      add(c);
      ++i;
    } else {
      // UTF-8: decode the sequence so that the two folding characters are recognised.
      std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i + length > raw.size()) length = raw.size() - i;
      std::uint32_t code = c & (length == 4 ? 0x07u : length == 3 ? 0x0Fu : 0x1Fu);
      for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(raw[i + k]) & 0x3Fu);
      }
      add(code);
      i += length;
    }
  }
  return folded;
}

bool KeyIs(std::string_view raw, std::string_view folded_name, bool& malformed) {
  const std::optional<std::string> folded = FoldedKey(raw);
  if (!folded) {
    malformed = true;
    return false;
  }
  return *folded == folded_name;
}

// The text to cut for one member: the member with the comma after it, or, for the last member
// of its object, with the comma before it, so that the object stays valid JSON.
struct MemberCut {
  std::size_t open = 0;
  std::size_t close = 0;             // just after the last byte cut
  bool takes_comma_before = false;   // the last member of its object
  std::size_t comma_before = kNone;  // the comma before the member, if any
};

MemberCut CutFor(std::string_view text, std::size_t key, std::size_t value_end) {
  MemberCut cut{key, value_end, false, kNone};
  std::size_t before = key;
  while (before > 0 && IsSpace(text[before - 1])) --before;
  if (before > 0 && text[before - 1] == ',') cut.comma_before = before - 1;
  const std::size_t after = SkipSpaces(text, value_end);
  if (after < text.size() && text[after] == ',') {
    cut.close = SkipSpaces(text, after + 1);
  } else if (cut.comma_before != kNone) {
    cut.open = cut.comma_before;
    cut.takes_comma_before = true;
  }
  return cut;
}

// Where the value starting at `begin` ends; kNone when the text ends first.
std::size_t ValueEnd(std::string_view text, std::size_t begin) {
  if (begin >= text.size()) return kNone;
  if (text[begin] == '"') return SkipJsonString(text, begin);
  if (text[begin] == '{' || text[begin] == '[') {
    const std::optional<std::size_t> close = MatchingClose(text, begin);
    return close ? *close + 1 : kNone;
  }
  std::size_t i = begin;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !IsSpace(text[i]))
    ++i;
  return i;
}

bool NamesNoFile(std::string_view value) { return value == "\"none\"" || value == "\"\""; }

// Cuts for "access" and "error" of every root member named "log" whose value is an object.
bool CollectLogCuts(std::string_view text, std::vector<MemberCut>& cuts) {
  const std::size_t root = SkipSpaces(text, 0);
  if (root >= text.size() || text[root] != '{') return true;  // no root object: nothing to do
  bool malformed = false;
  for (const JsonMember& member : ObjectMembers(text, root)) {
    if (!KeyIs(member.key, "log", malformed) || text[member.value_begin] != '{') continue;
    for (const JsonMember& inner : ObjectMembers(text, member.value_begin)) {
      if (!KeyIs(inner.key, "access", malformed) && !KeyIs(inner.key, "error", malformed)) {
        continue;
      }
      const std::string_view value =
          text.substr(inner.value_begin, inner.value_end - inner.value_begin);
      if (NamesNoFile(value)) continue;
      // The key's opening quote: the key text lies between it and its closing quote.
      const std::size_t key = static_cast<std::size_t>(inner.key.data() - text.data()) - 1;
      cuts.push_back(CutFor(text, key, inner.value_end));
    }
  }
  return !malformed;
}

// Cuts for every member named "masterKeyLog", at any depth. A string followed by a colon is a
// member's key wherever it stands.
bool CollectKeyLogCuts(std::string_view text, std::vector<MemberCut>& cuts) {
  bool malformed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    const std::size_t key_end = SkipJsonString(text, i);
    if (key_end == kNone) return false;
    const std::size_t colon = SkipSpaces(text, key_end);
    if (colon < text.size() && text[colon] == ':' &&
        KeyIs(text.substr(i + 1, key_end - i - 2), "masterkeylog", malformed)) {
      const std::size_t value_end = ValueEnd(text, SkipSpaces(text, colon + 1));
      if (value_end == kNone) return false;
      cuts.push_back(CutFor(text, i, value_end));
      i = value_end - 1;
      continue;
    }
    i = key_end - 1;
  }
  return !malformed;
}

// A "/" outside strings starts a comment for the core's reader; JSON has no other use for it.
bool HasCommentOutsideStrings(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      const std::size_t after = SkipJsonString(text, i);
      if (after == kNone) return true;
      i = after - 1;
    } else if (text[i] == '/' || text[i] == '#') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> WithoutCoreWrittenFiles(std::string_view configuration) {
  if (!IsBalancedJson(configuration) || HasCommentOutsideStrings(configuration)) {
    return std::nullopt;
  }
  std::vector<MemberCut> cuts;
  if (!CollectLogCuts(configuration, cuts) || !CollectKeyLogCuts(configuration, cuts)) {
    return std::nullopt;
  }
  std::sort(cuts.begin(), cuts.end(),
            [](const MemberCut& a, const MemberCut& b) { return a.open < b.open; });
  // Cuts that meet are joined. A cut inside another (a member within a cut member's value) adds
  // nothing. When the members cut last in an object follow one another, each took the comma
  // after it; the last one's comma before it is the comma after the one before, so the run
  // as a whole must also take the comma before its first member.
  std::vector<MemberCut> joined;
  for (const MemberCut& cut : cuts) {
    if (joined.empty() || cut.open > joined.back().close) {
      joined.push_back(cut);
      continue;
    }
    MemberCut& run = joined.back();
    if (cut.close <= run.close) continue;
    if (cut.takes_comma_before && run.comma_before != kNone && !run.takes_comma_before) {
      run.open = run.comma_before;
      run.takes_comma_before = true;
    }
    run.close = cut.close;
  }
  std::string text(configuration);
  for (auto cut = joined.rbegin(); cut != joined.rend(); ++cut) {
    text.erase(cut->open, cut->close - cut->open);
  }
  return text;
}

}  // namespace corvane::config
