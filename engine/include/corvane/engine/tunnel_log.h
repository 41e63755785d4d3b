#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "corvane/platform/files.h"
#include "corvane/platform/paths.h"

namespace corvane {

// Appends one line to the shared tunnel log (both the service and the plugin's host process
// write it). Never fails visibly: a record that cannot be written is dropped.
void TunnelLog(std::string_view message);

// Sends every TunnelLog record to `sink` instead of the log file while the object lives, then
// restores the previous destination. For tests and tools that must not touch the machine's log.
class ScopedTunnelLogSink {
 public:
  explicit ScopedTunnelLogSink(std::function<void(std::string_view)> sink);
  ~ScopedTunnelLogSink();
  ScopedTunnelLogSink(const ScopedTunnelLogSink&) = delete;
  ScopedTunnelLogSink& operator=(const ScopedTunnelLogSink&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

// The writer behind TunnelLog, constructible on any folder for tests and tools.
class TunnelLogWriter {
 public:
  // The current file is moved aside once it is strictly larger than this.
  static constexpr std::uint64_t kRotationThreshold = 5'242'880;

  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  TunnelLogWriter(platform::FileSystem& files, platform::TunnelLogLocation location,
                  WallClock clock = std::chrono::system_clock::now);

  void Write(std::string_view message);

  const platform::TunnelLogLocation& location() const { return location_; }

 private:
  platform::FileSystem& files_;
  const platform::TunnelLogLocation location_;
  const WallClock clock_;
  std::mutex mutex_;
};

// "%Y-%m-%d %H:%M:%S" in local time, whole seconds.
std::string FormatLogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace corvane
