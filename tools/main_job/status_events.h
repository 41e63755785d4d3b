#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_driver.h"

// The plugin's status events as the main job reads them.
namespace corvane::main_job {

struct StatusEvent {
  std::int64_t host_ms = 0;  // when the host received it, from the host's start
  std::int64_t seconds = 0;
  std::int64_t up_per_second = 0;
  std::int64_t down_per_second = 0;
  std::int64_t total_up = 0;
  std::int64_t total_down = 0;
  std::string state;
  // A tick of the status timer; the initial event and the workers' transitions carry zeros in
  // every number.
  bool periodic = false;
};

// Nullopt for a line that is not an event of six strings.
std::optional<StatusEvent> ReadStatusEvent(const HostLine& line);

struct PeriodSpread {
  std::size_t intervals = 0;
  double min_ms = 0;
  double max_ms = 0;
  double mean_ms = 0;
};

// The spread of the intervals between consecutive moments.
PeriodSpread SpreadOfIntervals(const std::vector<std::int64_t>& moments_ms);

}  // namespace corvane::main_job
