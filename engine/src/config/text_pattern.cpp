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

char UpperCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The first start in [from, last] of `literal`, letter case ignored, by trying every place
// where its first byte stands in either case.
std::size_t FindIgnoringCase(std::string_view text, std::string_view literal, std::size_t from,
                             std::size_t last) {
  const char firsts[2] = {FoldCase(literal[0]), UpperCase(literal[0])};
  const std::string_view first_chars(firsts, firsts[0] == firsts[1] ? 1 : 2);
  const std::string_view window = text.substr(0, last + 1);
  for (std::size_t at = window.find_first_of(first_chars, from); at != kNone;
       at = window.find_first_of(first_chars, at + 1)) {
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
      : text_(text) {
    if (!elements.empty() && elements.front().kind == TextPattern::Element::Kind::kLiteral &&
        !elements.front().text.empty()) {
      finder_.emplace(elements.front().text, text, ignore_case);
    }
  }

  // The next start at or after `from` and no later than `last_start`, or npos.
  std::size_t Next(std::size_t from, std::size_t last_start = kNone) {
    if (from > text_.size() || from > last_start) return kNone;
    return finder_ ? finder_->Find(from, last_start) : from;
  }

 private:
  std::string_view text_;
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

std::size_t TextFinder::Anchor() {
  if (anchor_ != kNone) return anchor_;
  constexpr std::size_t kSample = 2048;
  std::array<std::size_t, 256> counts{};
  for (const char c : text_.substr(0, kSample)) ++counts[static_cast<unsigned char>(c)];
  for (const char c : text_.substr(text_.size() / 2, kSample))
    ++counts[static_cast<unsigned char>(c)];
  // Without regard to case a letter is as frequent as both its forms.
  const auto frequency = [&](char c) {
    if (!ignore_case_ || FoldCase(c) == UpperCase(c)) return counts[static_cast<unsigned char>(c)];
    return counts[static_cast<unsigned char>(FoldCase(c))] +
           counts[static_cast<unsigned char>(UpperCase(c))];
  };
  anchor_ = 0;
  for (std::size_t i = 1; i < literal_.size(); ++i) {
    if (frequency(literal_[i]) < frequency(literal_[anchor_])) anchor_ = i;
  }
  return anchor_;
}

std::size_t TextFinder::Find(std::size_t from, std::size_t last_start) {
  // The plain search covers this many starts before the sample is worth its cost: sixteen
  // times the sample, so sampling never adds more than a sixteenth to a search's work.
  constexpr std::size_t kPlainStarts = 64 * 1024;
  if (from > text_.size() || from > last_start || literal_.size() > text_.size()) return kNone;
  const std::size_t last = std::min(last_start, text_.size() - literal_.size());
  if (from > last) return kNone;
  if (literal_.empty()) return from;
  const std::size_t plain_last =
      literal_.size() < 2 || last - from < kPlainStarts ? last : from + kPlainStarts - 1;
  const std::size_t plain =
      ignore_case_ ? FindIgnoringCase(text_, literal_, from, plain_last)
                   : text_.substr(0, plain_last + literal_.size()).find(literal_, from);
  if (plain != kNone || plain_last == last) return plain;

  // memchr for the anchor byte, in both its forms when case does not count; the two scans
  // advance in turn, so each byte of the text is looked at once per form.
  const std::size_t anchor = Anchor();
  const char* const data = text_.data();
  const std::size_t end = last + anchor + 1;  // past the last place the anchor byte may stand
  const auto next = [&](char byte, std::size_t at) -> std::size_t {
    if (at >= end) return kNone;
    const void* hit = std::memchr(data + at, byte, end - at);
    return hit == nullptr ? kNone : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
  };
  const char first_form = ignore_case_ ? FoldCase(literal_[anchor]) : literal_[anchor];
  const char second_form = ignore_case_ ? UpperCase(literal_[anchor]) : first_form;
  const std::size_t begin = plain_last + 1 + anchor;
  std::size_t first_at = next(first_form, begin);
  std::size_t second_at = second_form != first_form ? next(second_form, begin) : kNone;
  for (;;) {
    const std::size_t position = std::min(first_at, second_at);
    if (position == kNone) return kNone;
    const std::size_t start = position - anchor;
    // Most hits differ in their first or last byte; those need no full comparison.
    if (ignore_case_ ? SameText(text_, start, literal_, true)
                     : data[start] == literal_.front() &&
                           data[start + literal_.size() - 1] == literal_.back() &&
                           text_.compare(start, literal_.size(), literal_) == 0) {
      return start;
    }
    if (position == first_at) {
      first_at = next(first_form, position + 1);
    } else {
      second_at = next(second_form, position + 1);
    }
  }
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
  CandidateFinder candidates(head_, text, ignore_case_);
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
