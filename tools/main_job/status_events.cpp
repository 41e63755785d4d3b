/*
 * Turns host event lines into StatusEvent records and measures the spacing of their arrival times.
 * An event must be a list of six strings, the first five integers and the last the state.
 */
#include "status_events.h"

#include <algorithm>
#include <array>

namespace corvane::main_job {

std::optional<StatusEvent> ReadStatusEvent(const HostLine& line) {
  if (line.Member("kind") != "event") return std::nullopt;
  const flutter::EncodableValue* value = line.Value("value");
  const auto* list = value ? std::get_if<flutter::EncodableList>(value) : nullptr;
  if (!list || list->size() != 6) return std::nullopt;
  std::array<std::int64_t, 5> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto* text = std::get_if<std::string>(&(*list)[i]);
    if (!text) return std::nullopt;
    try {
      // std::stoll skips leading spaces and stops at trailing non-digits, so "12kB" reads as 12;
      // its invalid_argument and out_of_range both land in the catch.
      numbers[i] = std::stoll(*text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const auto* state = std::get_if<std::string>(&list->back());
  const flutter::EncodableValue* moment = line.Value("t");
  if (!state || !moment) return std::nullopt;
  StatusEvent event;
  event.host_ms = moment->LongValue();
  event.seconds = numbers[0];
  event.up_per_second = numbers[1];
  event.down_per_second = numbers[2];
  event.total_up = numbers[3];
  event.total_down = numbers[4];
  event.state = *state;
  // A connected event whose five numbers are all zero counts as non-periodic.
  event.periodic = *state != "DISCONNECTED" &&
                   std::any_of(numbers.begin(), numbers.end(), [](auto n) { return n != 0; });
  return event;
}

PeriodSpread SpreadOfIntervals(const std::vector<std::int64_t>& moments_ms) {
  PeriodSpread spread;
  double sum = 0;
  for (std::size_t i = 1; i < moments_ms.size(); ++i) {
    const double interval = static_cast<double>(moments_ms[i] - moments_ms[i - 1]);
    // The first interval seeds min_ms; fewer than two moments leave every field zero. Moments 0,
    // 1000, 2500 give min 1000, max 1500, mean 1250.
    spread.min_ms = spread.intervals == 0 ? interval : std::min(spread.min_ms, interval);
    spread.max_ms = std::max(spread.max_ms, interval);
    sum += interval;
    ++spread.intervals;
  }
  if (spread.intervals > 0) spread.mean_ms = sum / static_cast<double>(spread.intervals);
  return spread;
}

}  // namespace corvane::main_job
