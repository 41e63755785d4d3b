#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace corvane::flutter_host {

// The host's JSON lines, from any thread. Each line goes out in one write and is flushed at
// once, so a plugin's own output on the same stream never lands inside one.
class OutputLines {
 public:
  // `stream` outlives this object.
  explicit OutputLines(std::ostream& stream) : stream_(stream) {}

  // `line` without its line end. False when the stream failed.
  bool Write(std::string line);

 private:
  std::mutex mutex_;
  std::ostream& stream_;
};

}  // namespace corvane::flutter_host
