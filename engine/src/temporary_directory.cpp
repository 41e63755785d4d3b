#include "corvane/engine/temporary_directory.h"

#include <filesystem>
#include <system_error>

#include "corvane/engine/utf8_path.h"

namespace corvane {

std::string TemporaryDirectory() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  return error ? std::string() : Utf8FromPath(folder);
}

}  // namespace corvane
