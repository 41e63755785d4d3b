/*
 * Lets a stream handler be built from two std::function callbacks instead of a subclass. Each
 * overridden method calls its callback when that callback is set. When it is not set, the method
 * returns null, which callers treat as success.
 */
#ifndef CORVANE_EMBEDDING_WRAPPER_EVENT_STREAM_HANDLER_FUNCTIONS_H_
#define CORVANE_EMBEDDING_WRAPPER_EVENT_STREAM_HANDLER_FUNCTIONS_H_

#include <functional>
#include <memory>
#include <utility>

#include "event_sink.h"
#include "event_stream_handler.h"

namespace flutter {

class EncodableValue;

// Receives the arguments and ownership of the sink, and returns null on success.
template <typename T = EncodableValue>
using StreamHandlerListen = std::function<std::unique_ptr<StreamHandlerError<T>>(
    const T* arguments, std::unique_ptr<EventSink<T>>&& events)>;

// Receives the cancel arguments, and returns null on success.
template <typename T = EncodableValue>
using StreamHandlerCancel =
    std::function<std::unique_ptr<StreamHandlerError<T>>(const T* arguments)>;

// A StreamHandler made of two functions; an empty function answers without an error.
template <typename T = EncodableValue>
class StreamHandlerFunctions : public StreamHandler<T> {
 public:
  StreamHandlerFunctions(StreamHandlerListen<T> on_listen, StreamHandlerCancel<T> on_cancel)
      : on_listen_(std::move(on_listen)), on_cancel_(std::move(on_cancel)) {}
  virtual ~StreamHandlerFunctions() = default;
  StreamHandlerFunctions(StreamHandlerFunctions const&) = delete;
  StreamHandlerFunctions& operator=(StreamHandlerFunctions const&) = delete;

 protected:
  std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
      const T* arguments, std::unique_ptr<EventSink<T>>&& events) override {
    // When no listen callback is set, events is never moved from, so the sink stays with the
    // caller and is destroyed there.
    if (on_listen_) {
      return on_listen_(arguments, std::move(events));
    }
    return nullptr;
  }

  std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) override {
    if (on_cancel_) {
      return on_cancel_(arguments);
    }
    return nullptr;
  }

 private:
  // Either callback may be empty; see the class comment for what happens then.
  StreamHandlerListen<T> on_listen_;
  StreamHandlerCancel<T> on_cancel_;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_EVENT_STREAM_HANDLER_FUNCTIONS_H_
