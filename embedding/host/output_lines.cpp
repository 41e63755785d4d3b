/*
 * Writes each line with its line end and flushes it under a mutex, so lines from concurrent
 * callers never interleave.
 */
#include "output_lines.h"

namespace corvane::flutter_host {

bool OutputLines::Write(std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  stream_.write(line.data(), static_cast<std::streamsize>(line.size()));
  stream_.flush();
  return static_cast<bool>(stream_);
}

}  // namespace corvane::flutter_host
