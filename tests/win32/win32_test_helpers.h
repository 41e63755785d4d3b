#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "corvane/platform/processes.h"

namespace corvane::testing::win32 {

// A folder name with characters from no single ANSI code page (Cyrillic, CJK, a letter outside
// the BMP), so that any narrow (...A) call on the way would lose them.
inline const std::u8string kNonAnsiName = u8"\u043F\u0443\u0442\u044C-\u8DEF\u5F84-\U0001D11E";

inline std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

inline std::filesystem::path PathFromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// What a pipe delivered until it ended, failed or `bound` passed.
struct Drained {
  std::string text;
  bool ended = false;  // the pipe reported its end (not a failure or the bound)
};

inline Drained Drain(platform::OutputPipe& pipe,
                     std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  Drained drained;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    const platform::ReadResult read = pipe.Read(buffer, std::chrono::milliseconds(200));
    if (read.status == platform::ReadResult::Status::kData) {
      drained.text.append(buffer, read.size);
    } else if (read.status == platform::ReadResult::Status::kEnd) {
      drained.ended = true;
      break;
    } else if (read.status == platform::ReadResult::Status::kError) {
      break;
    }
  }
  return drained;
}

// Ends a child a test left running, whatever the test's outcome.
class ChildGuard {
 public:
  explicit ChildGuard(platform::Process* process) : process_(process) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (process_ != nullptr && !process_->WaitForExit(std::chrono::milliseconds(0))) {
      process_->Terminate(99);
      process_->WaitForExit(std::chrono::seconds(10));
    }
  }

 private:
  platform::Process* process_;
};

// Owns a raw handle a test opened itself.
class TestHandle {
 public:
  explicit TestHandle(HANDLE handle = nullptr) : handle_(handle) {}
  TestHandle(const TestHandle&) = delete;
  TestHandle& operator=(const TestHandle&) = delete;
  ~TestHandle() { Close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

}  // namespace corvane::testing::win32
