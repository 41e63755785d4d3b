/*
 * Provides a local HTTPS endpoint by driving the openssl tool: MakeTestCertificate makes a
 * self-signed localhost certificate, and TlsTestServer runs openssl s_server with it on a free
 * loopback port. The server's standard output carries the decrypted request bytes, and a
 * background thread answers each request through its standard input with an empty 204 after the
 * chosen latency. The destructor must end the process before it joins that thread.
 */
#include "tls_test_server.h"

#include <array>

#include "corvane/engine/utf8_path.h"
#include "corvane/platform/command_line.h"
#include "corvane/platform/platform.h"
#include "loopback_traffic.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
constexpr auto kBound = std::chrono::seconds(20);

// True only when the command starts, exits within kBound and returns exit code 0; a command still
// running at the bound counts as failure.
bool Run(const std::string& command_line) {
  platform::LaunchOutcome launched =
      platform::DefaultPlatform().processes.Launch(platform::LaunchRequest(command_line));
  return launched.process && launched.process->WaitForExit(kBound) &&
         launched.process->ExitCode() == 0u;
}

}  // namespace

TestCertificate MakeTestCertificate(const std::filesystem::path& folder) {
  const std::string certificate = Utf8FromPath(folder / "certificate.pem");
  const std::string key = Utf8FromPath(folder / "key.pem");
  if (!Run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
           "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
           platform::QuoteWindowsArgument(key) + " -out " +
           platform::QuoteWindowsArgument(certificate))) {
    return {};
  }
  return {certificate, key};
}

TlsTestServer::TlsTestServer(const TestCertificate& certificate, milliseconds latency)
    : latency_(latency) {
  if (certificate.certificate.empty()) return;
  port_ = FreeLoopbackPort();
  platform::LaunchRequest request(
      "openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port_) + " -cert " +
          platform::QuoteWindowsArgument(certificate.certificate) + " -key " +
          platform::QuoteWindowsArgument(certificate.key),
      platform::OutputCapture::kStdoutOnly, true);
  platform::LaunchOutcome launched = platform::DefaultPlatform().processes.Launch(request);
  if (!launched.process) return;
  server_ = std::move(launched.process);
  output_ = server_->TakeStdout();
  input_ = server_->TakeStdin();
  // Listening once the port can no longer be bound; probing by connecting would be a client.
  platform::Sockets& sockets = platform::DefaultPlatform().sockets;
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (sockets.IsLoopbackPortAvailable(port_) && server_->IsRunning() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  started_ = !sockets.IsLoopbackPortAvailable(port_) && server_->IsRunning();
  answering_ = std::thread([this] { Answer(); });
}

// Termination comes before the join: Answer treats read timeouts as a reason to keep waiting and
// returns only once the output ends or fails, so joining first would never return.
TlsTestServer::~TlsTestServer() {
  if (server_) {
    server_->Terminate(1);
    server_->WaitForExit(kBound);
  }
  if (answering_.joinable()) answering_.join();
}

int TlsTestServer::answered() {
  std::lock_guard lock(mutex_);
  return answered_;
}

void TlsTestServer::Answer() {
  std::string received;
  std::size_t answered_up_to = 0;
  std::array<char, 4096> buffer{};
  while (output_) {
    const platform::ReadResult read = output_->Read(buffer, kBound);
    if (read.status == platform::ReadResult::Status::kTimeout) continue;
    if (read.status != platform::ReadResult::Status::kData) return;
    received.append(buffer.data(), read.size);
    // answered_up_to marks the end of the last answered header block, so each request is answered
    // once; two requests in one read are both answered, and a partial one waits for more data.
    for (std::size_t end = received.find("\r\n\r\n", answered_up_to); end != std::string::npos;
         end = received.find("\r\n\r\n", answered_up_to)) {
      answered_up_to = end + 4;
      {
        // Counted before the answer leaves: a client that has its answer finds it counted.
        std::lock_guard lock(mutex_);
        ++answered_;
      }
      std::this_thread::sleep_for(latency_);
      if (!input_->Write("HTTP/1.1 204 No Content\r\n\r\n")) return;
    }
  }
}

}  // namespace corvane::testing
