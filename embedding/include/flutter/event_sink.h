/*
 * Gives a stream handler one way to emit events. The public Success, Error and EndOfStream methods
 * forward to protected pure virtual methods. On the way, a reference becomes a pointer and an
 * omitted value becomes null, so an implementation has exactly one entry point for each kind of
 * event.
 */
#ifndef CORVANE_EMBEDDING_WRAPPER_EVENT_SINK_H_
#define CORVANE_EMBEDDING_WRAPPER_EVENT_SINK_H_

#include <string>

namespace flutter {

class EncodableValue;

// Where a stream's events go. Usable from any thread.
template <typename T = EncodableValue>
class EventSink {
 public:
  EventSink() = default;
  virtual ~EventSink() = default;
  EventSink(EventSink const&) = delete;
  EventSink& operator=(EventSink const&) = delete;

  void Success(const T& event) { SuccessInternal(&event); }
  // Passes a null event, which an implementation encodes as a success that carries no value.
  void Success() { SuccessInternal(nullptr); }

  void Error(const std::string& error_code, const std::string& error_message,
             const T& error_details) {
    ErrorInternal(error_code, error_message, &error_details);
  }
  // The message defaults to empty, and the details arrive at ErrorInternal as null.
  void Error(const std::string& error_code, const std::string& error_message = "") {
    ErrorInternal(error_code, error_message, nullptr);
  }

  void EndOfStream() { EndOfStreamInternal(); }

 protected:
  virtual void SuccessInternal(const T* event = nullptr) = 0;
  virtual void ErrorInternal(const std::string& error_code, const std::string& error_message,
                             const T* error_details) = 0;
  virtual void EndOfStreamInternal() = 0;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_EVENT_SINK_H_
