#ifndef CORVANE_EMBEDDING_WRAPPER_FLUTTER_VIEW_H_
#define CORVANE_EMBEDDING_WRAPPER_FLUTTER_VIEW_H_

#include <flutter_windows.h>

namespace flutter {

// The view the engine draws into, on its top-level window.
class FlutterView {
 public:
  explicit FlutterView(FlutterDesktopViewRef view) : view_(view) {}
  virtual ~FlutterView() = default;
  FlutterView(FlutterView const&) = delete;
  FlutterView& operator=(FlutterView const&) = delete;

  HWND GetNativeWindow() { return FlutterDesktopViewGetHWND(view_); }

 private:
  FlutterDesktopViewRef view_;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_FLUTTER_VIEW_H_
