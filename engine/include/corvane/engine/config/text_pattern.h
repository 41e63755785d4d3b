#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Linear-time searches for the regular-expression shapes the configuration code uses.
//
// A configuration can be megabytes long (large routing lists; the pipe accepts 16 MiB) and a
// backtracking engine overflows its stack on the lazy gaps below long before that. Each shape
// here is a sequence of elements that can match in at most one way at a given position, with
// at most one lazy gap between a head and a tail sequence. That is enough to reproduce the
// first match and the capture that ECMAScript semantics give, with plain forward scans.
namespace corvane::config {

struct TextMatch {
  std::size_t begin = 0;  // the whole match: [begin, end)
  std::size_t end = 0;
  std::size_t capture_begin = 0;  // group 1: [capture_begin, capture_end)
  std::size_t capture_end = 0;

  std::string_view Capture(std::string_view text) const {
    return text.substr(capture_begin, capture_end - capture_begin);
  }
};

class TextPattern {
 public:
  struct Element {
    enum class Kind {
      kLiteral,      // the text itself (ASCII letters case-blind when the pattern ignores case)
      kSpaces,       // \s*  (space, tab, LF, VT, FF, CR)
      kQuotedValue,  // "([^"]+)"
      kDigits,       // (\d+)
      kQuotedWord,   // "(?:w1|w2|...)"  (tried in order; the closing quote picks one)
      kBracketBody,  // \[([^\]]*)\]
    };
    Kind kind;
    std::string text;                // kLiteral
    std::vector<std::string> words;  // kQuotedWord
  };

  static Element Literal(std::string text) {
    return {Element::Kind::kLiteral, std::move(text), {}};
  }
  static Element Spaces() { return {Element::Kind::kSpaces, {}, {}}; }
  static Element QuotedValue() { return {Element::Kind::kQuotedValue, {}, {}}; }
  static Element Digits() { return {Element::Kind::kDigits, {}, {}}; }
  static Element QuotedWord(std::vector<std::string> words) {
    return {Element::Kind::kQuotedWord, {}, std::move(words)};
  }
  static Element BracketBody() { return {Element::Kind::kBracketBody, {}, {}}; }

  // head, then nothing else.
  static TextPattern Sequence(std::vector<Element> head, bool ignore_case = false);
  // head, [\s\S]{0,max_gap}? , tail.
  static TextPattern BoundedGap(std::vector<Element> head, std::size_t max_gap,
                                std::vector<Element> tail);
  // head, [\s\S]*? , tail.
  static TextPattern UnboundedGap(std::vector<Element> head, std::vector<Element> tail,
                                  bool ignore_case = false);
  // head, ([\s\S]*?) , tail: the gap itself is group 1.
  static TextPattern CapturedGap(std::vector<Element> head, std::vector<Element> tail,
                                 bool ignore_case = false);

  // The match that starts exactly at `at`, if any (constant work for a pattern without a gap).
  std::optional<TextMatch> MatchAt(std::string_view text, std::size_t at) const;
  // The first match that starts at or after `from`.
  std::optional<TextMatch> Search(std::string_view text, std::size_t from = 0) const;
  // The first match starting at or after `from` that `accept` takes (starts are tried left to
  // right, each with its own first match, as repeated searches from each position would).
  std::optional<TextMatch> SearchAccepted(std::string_view text, std::size_t from,
                                          const std::function<bool(const TextMatch&)>& accept,
                                          std::size_t last_start = std::string_view::npos) const;
  // The first match whose start lies in [from, last_start]; the work stays within that range
  // for a pattern without a gap.
  std::optional<TextMatch> SearchStartingBy(std::string_view text, std::size_t from,
                                            std::size_t last_start) const;

 private:
  enum class Gap { kNone, kBounded, kUnbounded };
  TextPattern() = default;

  std::vector<Element> head_;
  std::vector<Element> tail_;
  Gap gap_ = Gap::kNone;
  std::size_t max_gap_ = 0;
  bool capture_gap_ = false;
  bool ignore_case_ = false;
};

// Finds one literal in one text, repeatedly, with ASCII letter case counting or not.
// Configurations are full of quotes and common letters, the usual first bytes of a key, so a
// long scan runs memchr for the literal's rarest byte (counted in a sample of the text) and
// compares around each hit. Searches are often started once per match in a loop, so building a
// finder costs nothing: the sample is taken only by a scan that has already covered many times
// its size without a hit, and only once.
class TextFinder {
 public:
  TextFinder(std::string_view literal, std::string_view text, bool ignore_case = false)
      : literal_(literal), text_(text), ignore_case_(ignore_case) {}
  // The first occurrence starting in [from, last_start], or npos.
  std::size_t Find(std::size_t from, std::size_t last_start = std::string_view::npos);

 private:
  std::size_t Anchor();

  std::string_view literal_;
  std::string_view text_;
  bool ignore_case_;
  // Index into the literal of the byte memchr looks for; npos until a scan first needs it.
  std::size_t anchor_ = std::string_view::npos;
};

// The first occurrence of `literal` at or after `from`, or npos.
std::size_t FindText(std::string_view text, std::string_view literal, std::size_t from = 0);

// White space as \s sees it in narrow text.
bool IsRegexSpace(char c);

}  // namespace corvane::config
