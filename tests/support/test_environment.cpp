/*
 * Filesystem helpers for tests: fixture program paths beside the test executable, self-removing
 * temporary directories with unique names, and whole-file reads in binary mode.
 */
#include "test_environment.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "corvane/engine/utf8_path.h"
#include "corvane/platform/platform.h"

namespace corvane::testing {

std::string FixtureProgram(const std::string& name) {
  std::string path = platform::DefaultPlatform().paths.ExecutableDirectory();
#if defined(_WIN32)
  return path + "\\" + name + ".exe";
#else
  return path + "/" + name;
#endif
}

namespace {
std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  std::ostringstream text;
  // Hex random value plus a process-wide counter, for example "9f3a21c0-4"; the counter keeps
  // names apart when the random device repeats.
  text << std::hex << device() << '-' << counter.fetch_add(1);
  return text.str();
}
}  // namespace

TempDirectory::TempDirectory(const std::string& prefix) {
  path_ = std::filesystem::temp_directory_path() / (prefix + "-" + UniqueSuffix());
  std::filesystem::create_directories(path_);
}

TempDirectory::~TempDirectory() {
  // The error-code overload keeps the destructor from throwing when files are still open or
  // already gone.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::Utf8(const std::string& relative) const {
  const std::filesystem::path full =
      relative.empty() ? path_ : path_ / std::filesystem::path(relative).make_preferred();
  return Utf8FromPath(full);
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Binary mode keeps CR LF bytes as written; a missing file yields an empty string.
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::testing
