#include "corvane/engine/config/text_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::config {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view text, std::size_t at, std::string_view literal, bool ignore_case) {
  if (at > text.size() || text.size() - at < literal.size()) return false;
  if (!ignore_case) return text.compare(at, literal.size(), literal) == 0;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (FoldCase(text[at + i]) != FoldCase(literal[i])) return false;
  }
  return true;
}

std::size_t FindLiteral(std::string_view text, std::string_view literal, std::size_t from,
                        bool ignore_case) {
  if (!ignore_case) return text.find(literal, from);
  if (literal.empty()) return from <= text.size() ? from : kNone;
  const char first_lower = FoldCase(literal[0]);
  const char first_upper = (first_lower >= 'a' && first_lower <= 'z')
                               ? static_cast<char>(first_lower - 'a' + 'A')
                               : first_lower;
  const char firsts[3] = {first_lower, first_upper, '\0'};
  const std::string_view first_chars(firsts, first_lower == first_upper ? 1 : 2);
  for (std::size_t at = text.find_first_of(first_chars, from); at != kNone;
       at = text.find_first_of(first_chars, at + 1)) {
    if (SameText(text, at, literal, true)) return at;
  }
  return kNone;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Outcome of matching a sequence at one position.
enum class Outcome { kMatched, kFailed, kExhausted };

struct SequenceResult {
  Outcome outcome = Outcome::kFailed;
  std::size_t end = 0;
  bool captured = false;
  std::size_t capture_begin = 0;
  std::size_t capture_end = 0;
};

// Every element matches in at most one way where it starts, so walking the elements in order
// gives the only match the sequence can have there.
SequenceResult MatchSequence(const std::vector<TextPattern::Element>& elements,
                             std::string_view text, std::size_t at, bool ignore_case) {
  using Kind = TextPattern::Element::Kind;
  SequenceResult result;
  std::size_t position = at;
  for (const TextPattern::Element& element : elements) {
    switch (element.kind) {
      case Kind::kLiteral:
        if (!SameText(text, position, element.text, ignore_case)) return result;
        position += element.text.size();
        break;
      case Kind::kSpaces:
        while (position < text.size() && IsRegexSpace(text[position])) ++position;
        break;
      case Kind::kQuotedValue: {
        if (position >= text.size() || text[position] != '"') return result;
        const std::size_t close = text.find('"', position + 1);
        if (close == kNone) {
          // No later start can find a closing quote either.
          result.outcome = Outcome::kExhausted;
          return result;
        }
        if (close == position + 1) return result;  // [^"]+ needs one character
        result.captured = true;
        result.capture_begin = position + 1;
        result.capture_end = close;
        position = close + 1;
        break;
      }
      case Kind::kDigits: {
        const std::size_t start = position;
        while (position < text.size() && IsDigit(text[position])) ++position;
        if (position == start) return result;
        result.captured = true;
        result.capture_begin = start;
        result.capture_end = position;
        break;
      }
      case Kind::kQuotedWord: {
        if (position >= text.size() || text[position] != '"') return result;
        bool found = false;
        for (const std::string& word : element.words) {
          const std::size_t after = position + 1 + word.size();
          if (SameText(text, position + 1, word, ignore_case) && after < text.size() &&
              text[after] == '"') {
            position = after + 1;
            found = true;
            break;
          }
        }
        if (!found) return result;
        break;
      }
      case Kind::kBracketBody: {
        if (position >= text.size() || text[position] != '[') return result;
        const std::size_t close = text.find(']', position + 1);
        if (close == kNone) {
          result.outcome = Outcome::kExhausted;
          return result;
        }
        result.captured = true;
        result.capture_begin = position + 1;
        result.capture_end = close;
        position = close + 1;
        break;
      }
    }
  }
  result.outcome = Outcome::kMatched;
  result.end = position;
  return result;
}

// Start positions worth trying for a sequence: where its leading literal occurs.
class CandidateFinder {
 public:
  CandidateFinder(const std::vector<TextPattern::Element>& elements, std::string_view text,
                  bool ignore_case)
      : text_(text), ignore_case_(ignore_case) {
    if (!elements.empty() && elements.front().kind == TextPattern::Element::Kind::kLiteral) {
      literal_ = elements.front().text;
      if (!ignore_case) finder_.emplace(literal_, text);
    }
  }

  // The next start at or after `from` and no later than `last_start`, or npos.
  std::size_t Next(std::size_t from, std::size_t last_start = kNone) const {
    if (from > text_.size() || from > last_start) return kNone;
    if (finder_) return finder_->Find(from, last_start);
    if (literal_.empty()) return from;
    const std::string_view window =
        last_start >= text_.size() ? text_ : text_.substr(0, last_start + literal_.size());
    return FindLiteral(window, literal_, from, ignore_case_);
  }

 private:
  std::string_view text_;
  bool ignore_case_;
  std::string_view literal_;
  std::optional<TextFinder> finder_;
};

// The first position at or after `from` where the tail matches, remembered between calls
// whose `from` only grows, so a whole search stays linear.
class TailFinder {
 public:
  TailFinder(const std::vector<TextPattern::Element>& tail, std::string_view text, bool ignore_case)
      : tail_(tail), text_(text), ignore_case_(ignore_case), candidates_(tail, text, ignore_case) {}

  // nullopt: no tail match at or after `from`.
  std::optional<SequenceResult> FirstAtOrAfter(std::size_t from, std::size_t& at) {
    if (!(valid_ && from_ <= from && (found_at_ == kNone || found_at_ >= from))) {
      from_ = from;
      found_at_ = kNone;
      for (std::size_t candidate = candidates_.Next(from); candidate != kNone;
           candidate = candidates_.Next(candidate + 1)) {
        const SequenceResult result = MatchSequence(tail_, text_, candidate, ignore_case_);
        if (result.outcome == Outcome::kMatched) {
          found_at_ = candidate;
          found_ = result;
          break;
        }
        if (result.outcome == Outcome::kExhausted) break;
        if (candidate >= text_.size()) break;
      }
      valid_ = true;
    }
    if (found_at_ == kNone) return std::nullopt;
    at = found_at_;
    return found_;
  }

 private:
  const std::vector<TextPattern::Element>& tail_;
  std::string_view text_;
  bool ignore_case_;
  CandidateFinder candidates_;
  bool valid_ = false;
  std::size_t from_ = 0;
  std::size_t found_at_ = kNone;
  SequenceResult found_;
};

}  // namespace

TextFinder::TextFinder(std::string_view literal, std::string_view text)
    : literal_(literal), text_(text) {
  constexpr std::size_t kLongText = 64 * 1024;
  constexpr std::size_t kSample = 2048;
  if (literal.size() < 2 || text.size() < kLongText) return;
  std::array<std::size_t, 256> counts{};
  for (const char c : text.substr(0, kSample)) ++counts[static_cast<unsigned char>(c)];
  for (const char c : text.substr(text.size() / 2, kSample))
    ++counts[static_cast<unsigned char>(c)];
  for (std::size_t i = 1; i < literal.size(); ++i) {
    if (counts[static_cast<unsigned char>(literal[i])] <
        counts[static_cast<unsigned char>(literal[anchor_])]) {
      anchor_ = i;
    }
  }
  use_anchor_ = true;
}

std::size_t TextFinder::Find(std::size_t from, std::size_t last_start) const {
  if (from > text_.size() || from > last_start || literal_.size() > text_.size()) return kNone;
  const std::size_t last = std::min(last_start, text_.size() - literal_.size());
  if (!use_anchor_) {
    const std::size_t found = text_.substr(0, last + literal_.size()).find(literal_, from);
    return found;
  }
  const char* const data = text_.data();
  const char anchor = literal_[anchor_];
  for (std::size_t at = from + anchor_; at <= last + anchor_;) {
    const void* hit = std::memchr(data + at, anchor, last + anchor_ + 1 - at);
    if (hit == nullptr) return kNone;
    const std::size_t position = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t start = position - anchor_;
    if (text_.compare(start, literal_.size(), literal_) == 0) return start;
    at = position + 1;
  }
  return kNone;
}

std::size_t FindText(std::string_view text, std::string_view literal, std::size_t from) {
  return TextFinder(literal, text).Find(from);
}

bool IsRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

TextPattern TextPattern::Sequence(std::vector<Element> head, bool ignore_case) {
  TextPattern pattern;
  pattern.head_ = std::move(head);
  pattern.ignore_case_ = ignore_case;
  return pattern;
}

TextPattern TextPattern::BoundedGap(std::vector<Element> head, std::size_t max_gap,
                                    std::vector<Element> tail) {
  TextPattern pattern;
  pattern.head_ = std::move(head);
  pattern.tail_ = std::move(tail);
  pattern.gap_ = Gap::kBounded;
  pattern.max_gap_ = max_gap;
  return pattern;
}

TextPattern TextPattern::UnboundedGap(std::vector<Element> head, std::vector<Element> tail,
                                      bool ignore_case) {
  TextPattern pattern;
  pattern.head_ = std::move(head);
  pattern.tail_ = std::move(tail);
  pattern.gap_ = Gap::kUnbounded;
  pattern.ignore_case_ = ignore_case;
  return pattern;
}

TextPattern TextPattern::CapturedGap(std::vector<Element> head, std::vector<Element> tail,
                                     bool ignore_case) {
  TextPattern pattern = UnboundedGap(std::move(head), std::move(tail), ignore_case);
  pattern.capture_gap_ = true;
  return pattern;
}

std::optional<TextMatch> TextPattern::MatchAt(std::string_view text, std::size_t at) const {
  if (gap_ != Gap::kNone) {
    // A gap pattern needs its tail search; starting there and keeping only a match at `at`
    // gives the same answer.
    const std::optional<TextMatch> match = Search(text, at);
    return match && match->begin == at ? match : std::nullopt;
  }
  const SequenceResult head = MatchSequence(head_, text, at, ignore_case_);
  if (head.outcome != Outcome::kMatched) return std::nullopt;
  TextMatch match;
  match.begin = at;
  match.end = head.end;
  if (head.captured) {
    match.capture_begin = head.capture_begin;
    match.capture_end = head.capture_end;
  }
  return match;
}

std::optional<TextMatch> TextPattern::Search(std::string_view text, std::size_t from) const {
  return SearchAccepted(text, from, nullptr);
}

std::optional<TextMatch> TextPattern::SearchStartingBy(std::string_view text, std::size_t from,
                                                       std::size_t last_start) const {
  return SearchAccepted(text, from, nullptr, last_start);
}

std::optional<TextMatch> TextPattern::SearchAccepted(
    std::string_view text, std::size_t from, const std::function<bool(const TextMatch&)>& accept,
    std::size_t last_start) const {
  TailFinder tail(tail_, text, ignore_case_);
  const CandidateFinder candidates(head_, text, ignore_case_);
  for (std::size_t start = candidates.Next(from, last_start); start != kNone;
       start = candidates.Next(start + 1, last_start)) {
    const SequenceResult head = MatchSequence(head_, text, start, ignore_case_);
    if (head.outcome == Outcome::kExhausted) return std::nullopt;
    if (head.outcome == Outcome::kMatched) {
      TextMatch match;
      match.begin = start;
      bool matched = true;
      if (gap_ == Gap::kNone) {
        match.end = head.end;
      } else {
        std::size_t tail_at = 0;
        const std::optional<SequenceResult> found = tail.FirstAtOrAfter(head.end, tail_at);
        // No tail after this head means none after any later head either.
        if (!found) return std::nullopt;
        matched = gap_ == Gap::kUnbounded || tail_at - head.end <= max_gap_;
        match.end = found->end;
        if (capture_gap_) {
          match.capture_begin = head.end;
          match.capture_end = tail_at;
        } else if (found->captured) {
          match.capture_begin = found->capture_begin;
          match.capture_end = found->capture_end;
        }
      }
      if (head.captured) {
        match.capture_begin = head.capture_begin;
        match.capture_end = head.capture_end;
      }
      if (matched && (!accept || accept(match))) return match;
    }
    if (start >= text.size()) break;
  }
  return std::nullopt;
}

}  // namespace corvane::config
