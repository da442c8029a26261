// Frames of frames. The view's FrameCreated reports only the top page's own frames; each frame
// reports its children through its own FrameCreated (ICoreWebView2Frame7), and the runtime
// tracks a frame of a frame only while its parent's event has a handler. Every frame followed
// this way gets what a first-level frame gets: its navigations judged before anything is
// fetched, its calls to the shell taken with its own source, and its children followed in turn.
#include "webview2_view.h"

namespace webshell::win32 {

void WebView2View::follow_child_frames(ICoreWebView2Frame* frame) {
  ComPtr<ICoreWebView2Frame7> parent;
  if (FAILED(query(frame, IID_ICoreWebView2Frame7, parent))) {
    // An older runtime reports no frame below the first level, and nothing of one can be
    // judged; the frame it sits in was, so only a page the shell lets a window show put it
    // there, and it cannot reach the shell's commands.
    return;
  }
  std::weak_ptr<WebView2View*> alive = alive_;
  auto created = make_handler<ICoreWebView2FrameChildFrameCreatedEventHandler>(
      IID_ICoreWebView2FrameChildFrameCreatedEventHandler,
      [alive](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        ComPtr<ICoreWebView2Frame> child;
        if (self && SUCCEEDED(args->get_Frame(&child))) {
          (*self)->watch_frame(child.Get());
        }
        return S_OK;
      });
  EventRegistrationToken token{};
  parent->add_FrameCreated(created.Get(), &token);
}

}  // namespace webshell::win32
