/*
 * Wraps any byte stream in a TLS client session without OpenSSL touching the transport: OpenSSL
 * writes its records into an outgoing memory BIO and reads the peer's from an incoming one. Open
 * sets up the context, certificate verification and host name, then runs the handshake under one
 * deadline before handing back the stream. Every TlsStream operation follows the same loop: call
 * OpenSSL, send whatever it queued with Flush, and when it needs more input, pull bytes from the
 * transport with Feed. Each public call computes its own deadline, and Left turns what remains of
 * it into the timeout passed to the transport.
 */
#include "openssl_channels.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

namespace corvane::platform::posix {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Time left until the deadline, clamped at zero once it has passed, so the transport is never
// handed a negative timeout.
milliseconds Left(Clock::time_point deadline) {
  return std::max(milliseconds::zero(),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

struct ContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// An address is checked against the certificate's IP entries and gets no SNI, which carries host
// names only.
bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> transport, std::unique_ptr<SSL_CTX, ContextDeleter> context,
            std::unique_ptr<SSL, SslDeleter> ssl, BIO* network_in, BIO* network_out)
      : transport_(std::move(transport)),
        context_(std::move(context)),
        ssl_(std::move(ssl)),
        network_in_(network_in),
        network_out_(network_out) {}

  // Each round flushes before looking at the result, because the final flight must reach the peer
  // even when the call already succeeded; success further requires that the chain and host checks
  // passed.
  bool Handshake(Clock::time_point deadline) {
    for (;;) {
      ERR_clear_error();
      const int result = SSL_do_handshake(ssl_.get());
      if (!Flush(deadline)) return false;
      if (result == 1) return SSL_get_verify_result(ssl_.get()) == X509_V_OK;
      // Only a need for more peer bytes is retried; any other error ends the handshake as failed.
      if (SSL_get_error(ssl_.get(), result) != SSL_ERROR_WANT_READ) return false;
      if (Feed(deadline).status != ReadResult::Status::kData) return false;
    }
  }

  bool SendAll(std::string_view data, milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      ERR_clear_error();
      // SSL_write takes an int length, so larger data goes out in pieces of at most INT_MAX bytes.
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
      const int written = SSL_write(ssl_.get(), data.data(), chunk);
      if (written > 0) {
        data.remove_prefix(static_cast<std::size_t>(written));
        if (!Flush(deadline)) return false;
        continue;
      }
      // A write that first needs peer bytes is retried after flushing what is queued and feeding
      // the next input.
      if (SSL_get_error(ssl_.get(), written) != SSL_ERROR_WANT_READ) return false;
      if (!Flush(deadline) || Feed(deadline).status != ReadResult::Status::kData) return false;
    }
    return true;
  }

  ReadResult Receive(std::span<char> buffer, milliseconds timeout) override {
    // An empty buffer is rejected rather than read.
    if (buffer.empty()) return {ReadResult::Status::kError, 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      ERR_clear_error();
      const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
      const int got = SSL_read(ssl_.get(), buffer.data(), chunk);
      if (got > 0) return {ReadResult::Status::kData, static_cast<std::size_t>(got)};
      const int error = SSL_get_error(ssl_.get(), got);
      // The peer's close_notify is the orderly end of the stream.
      if (error == SSL_ERROR_ZERO_RETURN) return {ReadResult::Status::kEnd, 0};
      if (error != SSL_ERROR_WANT_READ) return {ReadResult::Status::kError, 0};
      // Reading may have produced records of its own to send (a key update's answer).
      if (!Flush(deadline)) return {ReadResult::Status::kError, 0};
      const ReadResult fed = Feed(deadline);
      // A timeout, end or error from the transport is returned unchanged to the caller.
      if (fed.status != ReadResult::Status::kData) return fed;
    }
  }

 private:
  // Sends whatever OpenSSL has written for the peer.
  bool Flush(Clock::time_point deadline) {
    std::array<char, 16384> buffer{};
    // Loops until the outgoing buffer is drained, since OpenSSL may have queued more than one 16
    // KiB chunk.
    while (BIO_ctrl_pending(network_out_) > 0) {
      const int got = BIO_read(network_out_, buffer.data(), static_cast<int>(buffer.size()));
      if (got <= 0) return false;
      if (!transport_->SendAll(std::string_view(buffer.data(), static_cast<std::size_t>(got)),
                               Left(deadline))) {
        return false;
      }
    }
    return true;
  }

  // Hands OpenSSL the next bytes from the peer.
  ReadResult Feed(Clock::time_point deadline) {
    std::array<char, 16384> buffer{};
    const milliseconds left = Left(deadline);
    // An expired deadline reports a timeout without calling the transport with a zero wait.
    if (left == milliseconds::zero()) return {ReadResult::Status::kTimeout, 0};
    const ReadResult read = transport_->Receive(buffer, left);
    if (read.status != ReadResult::Status::kData) return read;
    // A memory BIO takes all of the bytes unless it fails, so any short count is treated as an
    // error.
    if (BIO_write(network_in_, buffer.data(), static_cast<int>(read.size)) !=
        static_cast<int>(read.size)) {
      return {ReadResult::Status::kError, 0};
    }
    return read;
  }

  std::unique_ptr<ByteStream> transport_;
  std::unique_ptr<SSL_CTX, ContextDeleter> context_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  BIO* network_in_;   // owned by ssl_
  BIO* network_out_;  // owned by ssl_
};

}  // namespace

// Returns null on any failure (bad arguments, setup, allocation, or a handshake that fails or runs
// out of time); the transport is released with it.
std::unique_ptr<ByteStream> OpenSslChannels::Open(std::unique_ptr<ByteStream> transport,
                                                  const std::string& host, milliseconds timeout) {
  try {
    // An embedded NUL would cut the host short in the C-string calls below, so such a host is
    // refused.
    if (!transport || host.empty() || host.find('\0') != std::string::npos) return nullptr;
    const auto deadline = Clock::now() + timeout;
    std::unique_ptr<SSL_CTX, ContextDeleter> context(SSL_CTX_new(TLS_client_method()));
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) return nullptr;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
    if (!ssl) return nullptr;
    BIO* network_in = BIO_new(BIO_s_mem());
    BIO* network_out = BIO_new(BIO_s_mem());
    // Until SSL_set_bio hands them over, the BIOs belong to this function and are freed here;
    // BIO_free accepts null.
    if (network_in == nullptr || network_out == nullptr) {
      BIO_free(network_in);
      BIO_free(network_out);
      return nullptr;
    }
    // An empty buffer means "more to come", not the end of the stream.
    BIO_set_mem_eof_return(network_in, -1);
    BIO_set_mem_eof_return(network_out, -1);
    // From here ssl owns both BIOs, which is why TlsStream keeps them only as raw pointers.
    SSL_set_bio(ssl.get(), network_in, network_out);
    SSL_set_connect_state(ssl.get());
    if (IsIpLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
        return nullptr;
      }
    } else {
      // Sends the name as SNI and makes certificate verification match this host.
      if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) return nullptr;
      if (SSL_set1_host(ssl.get(), host.c_str()) != 1) return nullptr;
    }
    auto stream = std::make_unique<TlsStream>(std::move(transport), std::move(context),
                                              std::move(ssl), network_in, network_out);
    // The handshake uses the deadline taken before setup, so setup time counts against the
    // timeout.
    if (!stream->Handshake(deadline)) return nullptr;
    return stream;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace corvane::platform::posix
