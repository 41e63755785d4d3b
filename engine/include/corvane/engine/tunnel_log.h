#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

  // kGuarded is for a process of the system's own account: the folders are made (or repaired)
  // so that ordinary users can neither own nor replace them, and a folder that is a link or
  // another account's is refused. kPlain makes them with default security.
  enum class Folders { kPlain, kGuarded };

  TunnelLogWriter(platform::FileSystem& files, platform::TunnelLogLocation location,
                  WallClock clock = std::chrono::system_clock::now,
                  Folders folders = Folders::kPlain);

  // Problems that stop the log (a folder refused, a name in the way) go once to the diagnostics
  // and, where the file can still be written, once into the log.
  void Write(std::string_view message);

  const platform::TunnelLogLocation& location() const { return location_; }

 private:
  bool FoldersReady();
  void Rotate();
  void ReportOnce(const std::string& problem);

  platform::FileSystem& files_;
  const platform::TunnelLogLocation location_;
  const WallClock clock_;
  const Folders folders_;
  std::mutex mutex_;
  std::set<std::string> reported_;      // guarded by mutex_
  std::vector<std::string> to_record_;  // reports not yet in the file; guarded by mutex_
};

// "%Y-%m-%d %H:%M:%S" in local time, whole seconds.
std::string FormatLogTimestamp(std::chrono::system_clock::time_point when);

}  // namespace corvane
