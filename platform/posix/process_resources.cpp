/*
 * Counts this process's threads and open descriptors from the entries in /proc/self/task and
 * /proc/self/fd; a listing that fails stops at the count reached so far.
 */
#include "corvane/platform/process_resources.h"

#include <filesystem>
#include <system_error>

namespace corvane::platform {
namespace {

std::uint32_t EntriesIn(const char* folder) {
  std::error_code error;
  std::uint32_t count = 0;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

ProcessResources CurrentProcessResources() {
  ProcessResources resources;
  resources.threads = EntriesIn("/proc/self/task");
  // Listing the descriptors opens one more for the listing itself.
  const std::uint32_t descriptors = EntriesIn("/proc/self/fd");
  // A zero count leaves handles unset rather than wrapping below zero.
  if (descriptors > 0) resources.handles = descriptors - 1;
  return resources;
}

}  // namespace corvane::platform
