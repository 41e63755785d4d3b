#ifndef CORVANE_EMBEDDING_WRAPPER_ENGINE_METHOD_RESULT_H_
#define CORVANE_EMBEDDING_WRAPPER_ENGINE_METHOD_RESULT_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

namespace internal {

// Sends one answer back through the messenger, from any thread, even after the engine is gone
// (the answer is then dropped). A second answer is ignored with a message on standard error; an
// answer never given is reported when the manager goes away (the caller then never hears back,
// as with the engine's own wrapper).
class ReplyManager {
 public:
  explicit ReplyManager(BinaryReply reply_handler);
  ~ReplyManager();
  ReplyManager(ReplyManager const&) = delete;
  ReplyManager& operator=(ReplyManager const&) = delete;

  // Null data sends the empty answer (not implemented). Any thread.
  void SendResponseData(const std::vector<uint8_t>* data);

 private:
  BinaryReply reply_handler_;
  std::atomic<bool> answered_{false};
};

}  // namespace internal

// The MethodResult a method channel hands to its handler.
template <typename T>
class EngineMethodResult : public MethodResult<T> {
 public:
  EngineMethodResult(BinaryReply reply_handler, const MethodCodec<T>* codec)
      : reply_manager_(std::make_unique<internal::ReplyManager>(std::move(reply_handler))),
        codec_(codec) {}
  ~EngineMethodResult() override = default;

 protected:
  void SuccessInternal(const T* result) override {
    std::unique_ptr<std::vector<uint8_t>> data = codec_->EncodeSuccessEnvelope(result);
    reply_manager_->SendResponseData(data.get());
  }
  void ErrorInternal(const std::string& error_code, const std::string& error_message,
                     const T* error_details) override {
    std::unique_ptr<std::vector<uint8_t>> data =
        codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
    reply_manager_->SendResponseData(data.get());
  }
  void NotImplementedInternal() override { reply_manager_->SendResponseData(nullptr); }

 private:
  std::unique_ptr<internal::ReplyManager> reply_manager_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_ENGINE_METHOD_RESULT_H_
