// The double's page life: documents committing, authentication challenges, a page process that
// stops answering, and downloads cancelled by the host. Each rule is the SDK reference's.
#include <filesystem>
#include <fstream>
#include <utility>

#include "fake_webview2.h"

namespace korvane_test {

using Microsoft::WRL::ComPtr;

namespace {

// "ContentLoading is raised before any content is loaded, including scripts added with
// AddScriptToExecuteOnDocumentCreated ... not raised if a same page navigation occurs"
// (ICoreWebView2::add_ContentLoading).
class LoadingArgs final : public Fake<StubICoreWebView2ContentLoadingEventArgs,
                                      &IID_ICoreWebView2ContentLoadingEventArgs> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
};

class AuthenticationArgs final
    : public Fake<StubICoreWebView2BasicAuthenticationRequestedEventArgs,
                  &IID_ICoreWebView2BasicAuthenticationRequestedEventArgs> {
 public:
  BOOL cancel = FALSE;
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override {
    *value = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
};

}  // namespace

void FakeWebView::commit() {
  auto args = make_fake<LoadingArgs>();
  ContentLoading_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
}

void FakeWebView::change_within_document(const std::string& url) {
  source = url;
}

bool FakeWebView::authenticate(const std::string& url) {
  auto args = make_fake<AuthenticationArgs>();
  BasicAuthenticationRequested_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  bool cancelled = args->cancel != FALSE;
  // The shell never answers with credentials (get_Response is not modelled, and a call to it
  // is logged as unmodelled): anything but a cancellation shows the engine's box.
  note("authentication " + std::to_string(number) + " " + url +
       (cancelled ? " cancelled" : " asked"));
  if (!cancelled) {
    note("unsafe: the engine's credential box came over the window for " + url);
  }
  return cancelled;
}

void FakeWebView::hang() {
  hung = true;
  ComPtr<FakeWebView> self(this);
  post_later([self] { self->report_hang(); });
}

void FakeWebView::report_hang() {
  if (hung && !closed) {
    note("unresponsive " + std::to_string(number));
    fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  }
}

void FakeWebView::answer_again() {
  hung = false;
  for (auto& script : std::exchange(held_scripts, {})) {
    post_later(std::move(script));
  }
}

void FakeDownload::write(const std::string& partial_bytes) {
  std::ofstream(std::filesystem::path(result_path), std::ios::binary) << partial_bytes;
}

HRESULT FakeDownload::Cancel() {
  ++cancels;
  if (stalled || state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
    return S_OK;
  }
  ComPtr<FakeDownload> self(this);
  post_later([self] {
    if (self->state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
      return;
    }
    self->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
    self->reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
    self->state_changed.fire(static_cast<ICoreWebView2DownloadOperation*>(self.Get()),
                             static_cast<IUnknown*>(nullptr));
  });
  return S_OK;
}

}  // namespace korvane_test
