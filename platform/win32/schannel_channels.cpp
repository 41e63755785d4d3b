/*
 * Wraps a byte stream in a TLS client session built on Schannel. Open acquires outbound
 * credentials with automatic validation turned off, then runs the handshake over the transport
 * before one deadline. It then checks the server's chain against the host name and reads the
 * record sizes. SendAll cuts data into records and encrypts each one in place between its header
 * and trailer. Receive reads ciphertext into incoming_, decrypts it into plain_ and hands plain_
 * out. Handshake messages that arrive after the handshake go back through Negotiate.
 */
#include "win32/schannel_channels.h"

#include <windows.h>

#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate each output token, which SendToken then frees
// with FreeContextBuffer.
constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                  ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;
// The most a handshake or a record may take before it counts as garbage.
constexpr std::size_t kMaxPending = 1 << 20;

// Never negative. It reaches zero once the deadline has passed, and Feed treats zero as a timeout.
milliseconds Left(Clock::time_point deadline) {
  return std::max(milliseconds::zero(),
                  std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// Owns the credentials handle. When acquisition fails, acquired() is false and
// SchannelStream::Open fails before any bytes are sent.
class Credentials {
 public:
  Credentials() {
    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // The certificate is checked by Verify below, the same way everywhere.
    settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    // The API takes a non-const package name, hence the const_cast.
    acquired_ = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                          SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr,
                                          nullptr, &handle_, nullptr) == SEC_E_OK;
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (acquired_) FreeCredentialsHandle(&handle_);
  }
  bool acquired() const { return acquired_; }
  CredHandle* get() { return &handle_; }

 private:
  CredHandle handle_{};
  bool acquired_ = false;
};

struct CertificateDeleter {
  void operator()(const CERT_CONTEXT* certificate) const {
    CertFreeCertificateContext(certificate);
  }
};
struct ChainDeleter {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};

// incoming_ holds ciphertext not yet consumed and plain_ holds plaintext not yet handed out.
// sizes_ is valid only after Open succeeds, and SchannelChannels::Open returns only streams whose
// Open succeeded.
class SchannelStream final : public ByteStream {
 public:
  SchannelStream(std::unique_ptr<ByteStream> transport, std::wstring host)
      : transport_(std::move(transport)), host_(std::move(host)) {}
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;
  ~SchannelStream() override {
    if (have_context_) DeleteSecurityContext(&context_);
  }

  // The order is fixed: the peer certificate exists only after the handshake, and the stream sizes
  // only once the context is complete.
  bool Open(Clock::time_point deadline) {
    if (!credentials_.acquired()) return false;
    if (!Negotiate(deadline)) return false;
    if (!Verify()) return false;
    return QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) == SEC_E_OK;
  }

  bool SendAll(std::string_view data, milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    std::string record;
    while (!data.empty()) {
      // For example, 40000 bytes with a maximum of 16384 go out as records of 16384, 16384 and
      // 7232.
      const std::size_t chunk = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      record.assign(sizes_.cbHeader + chunk + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), chunk);
      SecBuffer buffers[4] = {};
      buffers[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
      buffers[1] = {static_cast<ULONG>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader};
      buffers[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER,
                    record.data() + sizes_.cbHeader + chunk};
      buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      if (EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) return false;
      // The sizes are read back after EncryptMessage, because the trailer actually written may be
      // shorter than cbTrailer.
      const std::size_t size = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      // Every record draws on the same deadline, so the timeout bounds the whole send.
      if (!transport_->SendAll(std::string_view(record.data(), size), Left(deadline))) {
        return false;
      }
      data.remove_prefix(chunk);
    }
    return true;
  }

  ReadResult Receive(std::span<char> buffer, milliseconds timeout) override {
    // Because an empty buffer is rejected, a kData result always carries at least one byte.
    if (buffer.empty()) return {ReadResult::Status::kError, 0};
    const auto deadline = Clock::now() + timeout;
    while (plain_.empty()) {
      if (ended_) return {ReadResult::Status::kEnd, 0};
      if (!incoming_.empty()) {
        const ReadResult decrypted = Decrypt(deadline);
        if (decrypted.status != ReadResult::Status::kData) return decrypted;
        if (!plain_.empty()) break;
        // A record that yielded no plaintext, such as a post-handshake message, leads to
        // decrypting the remaining bytes before reading more.
        if (!needs_more_) continue;
      }
      const ReadResult fed = Feed(deadline);
      if (fed.status != ReadResult::Status::kData) return fed;
    }
    // Whatever does not fit stays in plain_ for the next call.
    const std::size_t size = std::min(buffer.size(), plain_.size());
    std::memcpy(buffer.data(), plain_.data(), size);
    plain_.erase(0, size);
    return {ReadResult::Status::kData, size};
  }

 private:
  // Transport results other than data, such as end, error or timeout, are passed up unchanged.
  ReadResult Feed(Clock::time_point deadline) {
    std::array<char, 16384> buffer{};
    const milliseconds left = Left(deadline);
    if (left == milliseconds::zero()) return {ReadResult::Status::kTimeout, 0};
    const ReadResult read = transport_->Receive(buffer, left);
    if (read.status != ReadResult::Status::kData) return read;
    if (incoming_.size() + read.size > kMaxPending) return {ReadResult::Status::kError, 0};
    incoming_.append(buffer.data(), read.size);
    // New bytes clear needs_more_, so the incomplete record is tried again.
    needs_more_ = false;
    return read;
  }

  // The token is freed whether or not the send succeeded. A null token means there is nothing to
  // send.
  bool SendToken(SecBuffer& token, Clock::time_point deadline) {
    if (token.pvBuffer == nullptr) return true;
    const bool sent = token.cbBuffer == 0 ||
                      transport_->SendAll(std::string_view(static_cast<const char*>(token.pvBuffer),
                                                           token.cbBuffer),
                                          Left(deadline));
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    return sent;
  }

  // The handshake, or a renegotiation that starts with what is in `incoming_`.
  bool Negotiate(Clock::time_point deadline) {
    // The first call has no context and no input and produces the opening message. Later calls
    // pass incoming_ to the existing context.
    for (;;) {
      SecBuffer input[2] = {};
      input[0] = {static_cast<ULONG>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()};
      input[1] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc input_description{SECBUFFER_VERSION, 2, input};
      SecBuffer output[1] = {};
      output[0] = {0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc output_description{SECBUFFER_VERSION, 1, output};
      ULONG attributes = 0;
      const SECURITY_STATUS status = InitializeSecurityContextW(
          credentials_.get(), have_context_ ? &context_ : nullptr, host_.data(), kContextRequest, 0,
          0, have_context_ ? &input_description : nullptr, 0, have_context_ ? nullptr : &context_,
          &output_description, &attributes, nullptr);
      // Once the first call has created a context, the destructor deletes it and later calls
      // continue it.
      if (!have_context_ && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                             status == SEC_E_INCOMPLETE_MESSAGE)) {
        have_context_ = true;
      }
      // The same incoming_ is retried with the newly read bytes appended.
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (Feed(deadline).status != ReadResult::Status::kData) return false;
        continue;
      }
      // The output is sent before the status is judged, so a token produced alongside an error
      // still reaches the peer.
      if (!SendToken(output[0], deadline)) return false;
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return false;
      // Bytes the call did not use belong to the next step (or, once done, to the data).
      if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer <= incoming_.size()) {
        // The unused bytes are the tail. For example, with 300 bytes and 40 extra, the first 260
        // are erased.
        incoming_.erase(0, incoming_.size() - input[1].cbBuffer);
      } else {
        incoming_.clear();
      }
      if (status == SEC_E_OK) return true;
      // Once the handshake is done, leftover bytes stay in incoming_ for Decrypt.
      if (incoming_.empty() && Feed(deadline).status != ReadResult::Status::kData) return false;
    }
  }

  // With automatic validation off, this is the only certificate check. The chain must allow server
  // authentication, and the SSL policy then checks it against host_.
  bool Verify() {
    const CERT_CONTEXT* raw = nullptr;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) != SEC_E_OK ||
        raw == nullptr) {
      return false;
    }
    const std::unique_ptr<const CERT_CONTEXT, CertificateDeleter> certificate(raw);
    char server_usage[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {server_usage};
    CERT_CHAIN_PARA chain_parameters{};
    chain_parameters.cbSize = sizeof(chain_parameters);
    chain_parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chain_parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
    // The certificate's own store supplies the intermediates the server sent.
    if (!CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore,
                                 &chain_parameters, 0, nullptr, &raw_chain)) {
      return false;
    }
    const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> chain(raw_chain);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = host_.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    // TRUE only means the check ran. dwError carries the verdict.
    return CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) !=
               FALSE &&
           status.dwError == 0;
  }

  // Decrypts the records in `incoming_` into `plain_`. kData when it made progress or needs
  // more bytes (then `needs_more_`), kEnd when the peer closed the session.
  ReadResult Decrypt(Clock::time_point deadline) {
    // One data buffer goes in, and Schannel rewrites the four buffers as header, plaintext,
    // trailer and any extra. Decryption happens in place inside incoming_.
    SecBuffer buffers[4] = {};
    buffers[0] = {static_cast<ULONG>(incoming_.size()), SECBUFFER_DATA, incoming_.data()};
    buffers[1] = {0, SECBUFFER_EMPTY, nullptr};
    buffers[2] = {0, SECBUFFER_EMPTY, nullptr};
    buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
    // Nothing has been consumed, so incoming_ is kept whole for the next Feed.
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      needs_more_ = true;
      return {ReadResult::Status::kData, 0};
    }
    // The peer closed the session. ended_ makes later calls return kEnd once plain_ is empty.
    if (status == SEC_I_CONTEXT_EXPIRED) {
      ended_ = true;
      incoming_.clear();
      return {ReadResult::Status::kEnd, 0};
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return {ReadResult::Status::kError, 0};
    std::string extra;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.pvBuffer != nullptr) {
        plain_.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
      } else if (buffer.BufferType == SECBUFFER_EXTRA && buffer.pvBuffer != nullptr) {
        extra.assign(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
      }
    }
    // `extra` is copied before the assignment, because its pointer pointed into incoming_.
    incoming_ = std::move(extra);
    // TLS 1.3 sends handshake messages (session tickets, key updates) after the handshake;
    // Schannel hands them back to the handshake call.
    if (status == SEC_I_RENEGOTIATE && !Negotiate(deadline)) {
      return {ReadResult::Status::kError, 0};
    }
    return {ReadResult::Status::kData, 0};
  }

  std::unique_ptr<ByteStream> transport_;
  std::wstring host_;
  Credentials credentials_;
  CtxtHandle context_{};
  bool have_context_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string incoming_;  // received, not yet decrypted
  std::string plain_;     // decrypted, not yet handed out
  bool needs_more_ = false;
  bool ended_ = false;
};

}  // namespace

// The transport is owned from the call on and is dropped on any failure. Returns nullptr for a
// missing transport, an empty or non-UTF-8 host, a failed step, or an exception. The timeout
// covers the whole handshake and verification.
std::unique_ptr<ByteStream> SchannelChannels::Open(std::unique_ptr<ByteStream> transport,
                                                   const std::string& host, milliseconds timeout) {
  try {
    if (!transport || host.empty()) return nullptr;
    std::optional<std::wstring> wide_host = Utf8ToWide(host);
    if (!wide_host) return nullptr;
    const auto deadline = Clock::now() + timeout;
    auto stream = std::make_unique<SchannelStream>(std::move(transport), std::move(*wide_host));
    if (!stream->Open(deadline)) return nullptr;
    return stream;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace corvane::platform::win32
