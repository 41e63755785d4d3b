#include "corvane/engine/tunnel_log.h"

#include <array>
#include <ctime>
#include <utility>

#include "corvane/platform/local_time.h"
#include "corvane/platform/platform.h"

namespace corvane {

std::string FormatLogTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(when));
  const std::tm local = platform::ToLocalTime(seconds);
  std::array<char, 64> buffer{};
  const std::size_t length =
      std::strftime(buffer.data(), buffer.size(), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer.data(), length);
}

TunnelLogWriter::TunnelLogWriter(platform::FileSystem& files, platform::TunnelLogLocation location,
                                 WallClock clock)
    : files_(files), location_(std::move(location)), clock_(std::move(clock)) {}

void TunnelLogWriter::Write(std::string_view message) {
  try {
    std::lock_guard lock(mutex_);
    // Repeated on every record, so a deleted folder comes back with the next line.
    files_.MakeDirectory(location_.base_directory);
    files_.MakeDirectory(location_.log_directory);
    const std::optional<std::uint64_t> size = files_.SizeOf(location_.current_file);
    if (size && *size > kRotationThreshold) {
      // The rename does not replace, so the older generation goes first. Either step may fail
      // while the other process holds the file; rotation is then tried again next time.
      files_.RemoveFile(location_.previous_file);
      files_.RenameNoReplace(location_.current_file, location_.previous_file);
    }
    std::string record = FormatLogTimestamp(clock_());
    record.reserve(record.size() + message.size() + 2);
    record.push_back(' ');
    record.append(message);
    record.push_back('\n');
    files_.AppendText(location_.current_file, record);
  } catch (...) {
    // The log never reports failure: the record is dropped.
  }
}

namespace {

std::mutex& SinkMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Guarded by SinkMutex(); empty means the log file.
std::function<void(std::string_view)>& Redirect() {
  static auto* sink = new std::function<void(std::string_view)>();
  return *sink;
}

}  // namespace

void TunnelLog(std::string_view message) {
  {
    std::lock_guard lock(SinkMutex());
    if (Redirect()) {
      try {
        Redirect()(message);
      } catch (...) {
      }
      return;
    }
  }
  // Never destroyed, so lines written from other static destructors still land.
  static TunnelLogWriter* writer = [] {
    platform::Platform& system = platform::DefaultPlatform();
    return new TunnelLogWriter(system.files, system.paths.TunnelLog());
  }();
  writer->Write(message);
}

ScopedTunnelLogSink::ScopedTunnelLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(SinkMutex());
  previous_ = std::exchange(Redirect(), std::move(sink));
}

ScopedTunnelLogSink::~ScopedTunnelLogSink() {
  std::lock_guard lock(SinkMutex());
  Redirect() = std::move(previous_);
}

}  // namespace corvane
