/*
 * Declares the interface that the owner of a stream implements, together with the error it can
 * return. OnListen and OnCancel forward to pure virtual methods that a subclass overrides, and a
 * null return means the request succeeded. The error's fields are const, so it cannot change once
 * it has been built.
 */
#ifndef CORVANE_EMBEDDING_WRAPPER_EVENT_STREAM_HANDLER_H_
#define CORVANE_EMBEDDING_WRAPPER_EVENT_STREAM_HANDLER_H_

#include <memory>
#include <string>
#include <utility>

#include "event_sink.h"

namespace flutter {

class EncodableValue;

// The details are optional; a null pointer means no details are sent.
template <typename T = EncodableValue>
struct StreamHandlerError {
  const std::string error_code;
  const std::string error_message;
  // Owned by the error; the event channel reads it through get() when it encodes the error
  // envelope.
  const std::unique_ptr<T> error_details;

  StreamHandlerError(const std::string& error_code, const std::string& error_message,
                     std::unique_ptr<T>&& error_details)
      : error_code(error_code),
        error_message(error_message),
        error_details(std::move(error_details)) {}
};

// Starts and stops a stream of events when the Dart side listens and cancels.
template <typename T = EncodableValue>
class StreamHandler {
 public:
  StreamHandler() = default;
  virtual ~StreamHandler() = default;
  StreamHandler(StreamHandler const&) = delete;
  StreamHandler& operator=(StreamHandler const&) = delete;

  // A returned error is sent back as the answer to the listen request.
  std::unique_ptr<StreamHandlerError<T>> OnListen(const T* arguments,
                                                  std::unique_ptr<EventSink<T>>&& events) {
    return OnListenInternal(arguments, std::move(events));
  }

  // A null return means the stream stopped without an error.
  std::unique_ptr<StreamHandlerError<T>> OnCancel(const T* arguments) {
    return OnCancelInternal(arguments);
  }

 protected:
  virtual std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
      const T* arguments, std::unique_ptr<EventSink<T>>&& events) = 0;
  virtual std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) = 0;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_EVENT_STREAM_HANDLER_H_
