#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

// Path of a fixture program built next to the test executables.
std::string FixtureProgram(const std::string& name);

// A fresh directory under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& prefix = "corvane-test");
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // UTF-8 form of path() / relative.
  std::string Utf8(const std::string& relative = "") const;

 private:
  std::filesystem::path path_;
};

std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace corvane::testing
