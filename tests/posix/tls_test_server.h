#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "corvane/platform/processes.h"

namespace corvane::testing {

// A self-signed certificate for "localhost" and 127.0.0.1, made with the openssl tool.
// Empty paths when the tool failed.
struct TestCertificate {
  std::string certificate;  // PEM; also the only root a test trusts through SSL_CERT_FILE
  std::string key;
};
TestCertificate MakeTestCertificate(const std::filesystem::path& folder);

// openssl s_server on a loopback port with the given certificate, answering every request head
// it receives, after `latency`, with an empty 204 response. Ended when the object goes.
class TlsTestServer {
 public:
  TlsTestServer(const TestCertificate& certificate, std::chrono::milliseconds latency);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // Listening on port().
  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  // How many request heads it has received and answers (counted before the answer is sent).
  int answered();

 private:
  void Answer();

  std::chrono::milliseconds latency_;
  std::uint16_t port_ = 0;
  bool started_ = false;
  std::unique_ptr<platform::Process> server_;
  std::unique_ptr<platform::OutputPipe> output_;
  std::unique_ptr<platform::InputPipe> input_;
  std::mutex mutex_;
  int answered_ = 0;
  std::thread answering_;
};

}  // namespace corvane::testing
