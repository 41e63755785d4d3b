/*
 * Joins a random number with a process-wide counter: it yields a pipe name on Windows, or a socket
 * file in the temp directory elsewhere.
 */
#include "ipc_test_endpoint.h"

#include <atomic>
#include <filesystem>
#include <random>

namespace corvane::testing {

std::string UniqueIpcEndpoint() {
  // The counter keeps names distinct within one process even if the random device repeats.
  static std::atomic<unsigned> counter{0};
  const std::string name =
      "corvane-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++);
#if defined(_WIN32)
  return "\\\\.\\pipe\\" + name;
#else
  return (std::filesystem::temp_directory_path() / (name + ".sock")).string();
#endif
}

}  // namespace corvane::testing
