// The double's page life: documents committing, authentication challenges, a page process that
// stops answering, and downloads cancelled by the host. Each rule is the SDK reference's.
#include <algorithm>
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
  // get_IsErrorPage always reports FALSE, so every document that commit raises ContentLoading for
  // looks like a loaded page and never like an error page.
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
};

class AuthenticationArgs final
    : public Fake<StubICoreWebView2BasicAuthenticationRequestedEventArgs,
                  &IID_ICoreWebView2BasicAuthenticationRequestedEventArgs> {
 public:
  // cancel starts FALSE and changes only through put_Cancel during the event; authenticate reads
  // it once fire has returned.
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

// A script dialog's arguments. "If a deferral is not taken on the event args, the subsequent
// scripts are blocked until the event handler returns. If a deferral is taken, the scripts are
// blocked until the deferral is completed" (CoreWebView2.ScriptDialogOpening): the outcome is
// taken then, and what the host says afterwards is lost (logged as unsafe).
class DialogArgs final : public Fake<StubICoreWebView2ScriptDialogOpeningEventArgs,
                                     &IID_ICoreWebView2ScriptDialogOpeningEventArgs> {
 public:
  DialogArgs(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind,
             std::string uri,
             std::string message,
             std::string given)
      : kind_(kind), uri_(std::move(uri)), message_(std::move(message)), given_(std::move(given)) {}
  // accepted and result are filled by the host through Accept and put_ResultText until the outcome
  // is settled. deferred is set by GetDeferral and tells prompt to leave settling to the deferral.
  bool accepted = false;
  bool deferred = false;
  bool settled = false;
  std::string result;
  std::function<void()> on_settled;

  // The engine takes the outcome.
  void settle() {
    // std::exchange runs on_settled at most once. If a deferral is completed twice, or settle is
    // reached again, the second call finds settled already true and does nothing.
    if (!std::exchange(settled, true) && on_settled) {
      on_settled();
    }
  }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_SCRIPT_DIALOG_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Message(LPWSTR* message) override {
    return give(message_, message);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultText(LPWSTR* given) override { return give(given_, given); }
  HRESULT STDMETHODCALLTYPE get_ResultText(LPWSTR* text) override { return give(result, text); }
  HRESULT STDMETHODCALLTYPE put_ResultText(LPCWSTR text) override {
    // Once settled, late logs the call as unsafe and the text is dropped, so an answer given after
    // a deferral was completed never reaches the prompt's outcome.
    if (!late("put_ResultText")) {
      result = utf8(text);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Accept() override {
    if (!late("Accept")) {
      accepted = true;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    if (deferral == nullptr) {
      return E_POINTER;
    }
    deferred = true;
    // The deferral's lambda holds this reference, so the arguments outlive the event handler until
    // the deferral completes and settles them.
    ComPtr<DialogArgs> self(this);
    *deferral = make_fake<FakeDeferral>([self] { self->settle(); }).Detach();
    return S_OK;
  }

 private:
  bool late(const char* what) const {
    if (settled) {
      note(std::string("unsafe: ScriptDialogOpening's ") + what + " after its outcome was taken");
    }
    return settled;
  }
  COREWEBVIEW2_SCRIPT_DIALOG_KIND kind_;
  std::string uri_;
  std::string message_;
  std::string given_;
};

class MoveFocusArgs final : public Fake<StubICoreWebView2MoveFocusRequestedEventArgs,
                                        &IID_ICoreWebView2MoveFocusRequestedEventArgs> {
 public:
  explicit MoveFocusArgs(COREWEBVIEW2_MOVE_FOCUS_REASON reason) : reason_(reason) {}
  BOOL handled = FALSE;
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_MOVE_FOCUS_REASON* value) override {
    *value = reason_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }

 private:
  COREWEBVIEW2_MOVE_FOCUS_REASON reason_;
};

// The next child window of parent after the engine's own that takes the keys with Tab.
HWND next_tab_stop(HWND parent, HWND own) {
  // The loop visits the children in z-order and stops at the first child that matches. It skips
  // the engine's own window and needs WS_TABSTOP, WS_VISIBLE and an enabled window. With no match
  // it returns nullptr.
  HWND found = nullptr;
  for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr && found == nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    LONG style = GetWindowLongW(child, GWL_STYLE);
    if (child != own && (style & WS_TABSTOP) != 0 && (style & WS_VISIBLE) != 0 &&
        IsWindowEnabled(child)) {
      found = child;
    }
  }
  return found;
}

}  // namespace

void FakeController::tab_out(bool backwards) {
  // self keeps the controller alive until the posted task runs.
  ComPtr<FakeController> self(this);
  post_later([self, backwards] {
    std::string line = "tab " + std::to_string(self->view->number) + " left the page: ";
    // Closure and focus are checked when the task runs, not when tab_out is called, so a close or
    // a focus change in between loses the Tab.
    if (self->closed || focused_controller() != self.Get()) {
      note(line + "lost, the page did not have the keys");
      return;
    }
    auto args = make_fake<MoveFocusArgs>(backwards ? COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS
                                                   : COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT);
    watch_engine_event("MoveFocusRequested", [&] {
      self->move_focus_requested.fire(static_cast<ICoreWebView2Controller*>(self.Get()),
                                      args.Get());
    });
    // Handled wins first, then the host's next tab stop. Without either, focus stays and the Tab
    // cycles within the page.
    if (args->handled != FALSE) {
      note(line + "handled");
    } else if (HWND next = next_tab_stop(self->parent, self->page_window)) {
      SetFocus(next);
      note(line + "the keys went to a window of the host");
    } else {
      note(line + "cycled within the page");
    }
  });
}

void FakeFrame::load_document() {
  // An empty source or "about:blank" loads no scripts. For example, a frame at "about:blank" gets
  // an empty list even when its view has scripts, and so does a frame without a view.
  bool addressed = !source.empty() && source != "about:blank";
  document_scripts = view != nullptr && addressed ? view->scripts : std::vector<std::string>{};
}

bool FakeWebView::open_dialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND kind) {
  auto args = make_fake<DialogArgs>(kind, source, "", "");
  ScriptDialogOpening_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
  // accepted is read as soon as fire returns, and nothing here completes a deferral, so only an
  // Accept made inside the handler counts.
  return args->accepted;
}

std::shared_ptr<FakePromptOutcome> FakeWebView::prompt(FakeFrame* frame,
                                                       const std::string& message,
                                                       const std::string& given,
                                                       MessageOrder order) {
  PagePrompt call{.message = message, .given = given};
  // Each script the asking document ran that has a registered prompt model acts on call, for
  // example by adding to call.posted. A frame's scripts are used when a frame asks, otherwise the
  // view's.
  for (const auto& script : frame != nullptr ? frame->document_scripts : document_scripts) {
    if (auto model = runtime().prompt_scripts.find(script);
        model != runtime().prompt_scripts.end()) {
      model->second(call);
    }
  }
  auto outcome = std::make_shared<FakePromptOutcome>();
  ComPtr<FakeWebView> self(this);
  ComPtr<FakeFrame> asking(frame);
  // posted is copied when the lambda is made, after the models ran, so it holds every message they
  // added.
  auto post = [self, asking, posted = call.posted] {
    for (const auto& text : posted) {
      post_later([self, asking, text] {
        // Each message is dropped if the view has closed by the time it runs. A null asking frame
        // means the view posts the message itself.
        if (self->closed) {
          return;
        }
        if (asking) {
          asking->post_from_page(text);
        } else {
          self->post_from_page(text);
        }
      });
    }
  };
  auto raise = [self, call, outcome, message] {
    post_later([self, call, outcome, message] {
      std::string line = "prompt " + std::to_string(self->number) + " " + message + ": ";
      if (self->closed) {
        // On a closed view the outcome is settled with no answer, which the log shows as null.
        outcome->settled = true;
        note(line + "null (the view is closed)");
        return;
      }
      auto args = make_fake<DialogArgs>(COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, self->source,
                                        call.message, call.given);
      // A raw pointer is used because a ComPtr captured in on_settled would be owned by args
      // itself. settle is only reached through args or through the deferral's reference.
      DialogArgs* raw = args.Get();
      args->on_settled = [outcome, raw, line] {
        outcome->settled = true;
        // The answer is set only on Accept. A prompt that is declined reports null even if result
        // text was put.
        if (raw->accepted) {
          outcome->answer = raw->result;
        }
        note(line + (outcome->answer ? *outcome->answer : "null"));
      };
      watch_engine_event("ScriptDialogOpening", [&] {
        self->ScriptDialogOpening_event.fire(static_cast<ICoreWebView2*>(self.Get()), args.Get());
      });
      // Without a deferral the outcome is taken as soon as the handlers return, as the quoted rule
      // says.
      if (!args->deferred) {
        args->settle();
      }
    });
  };
  // kBeforeDialog queues the page's messages ahead of the dialog and kAfterDialog behind it.
  // kNever raises the dialog only, so the models' posted messages are never sent.
  switch (order) {
    case MessageOrder::kBeforeDialog:
      post();
      raise();
      break;
    case MessageOrder::kAfterDialog:
      raise();
      post();
      break;
    case MessageOrder::kNever:
      raise();
      break;
  }
  return outcome;
}

void FakeWebView::commit() {
  // The scripts are copied at commit, so scripts added later only apply from the next commit.
  document_scripts = scripts;
  auto args = make_fake<LoadingArgs>();
  ContentLoading_event.fire(static_cast<ICoreWebView2*>(this), args.Get());
}

void FakeWebView::change_within_document(const std::string& url) {
  // A change within the document moves the source only: it raises no ContentLoading and keeps
  // document_scripts.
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
  // hung is set at once but reported from a posted task, so an answer_again before that task runs
  // clears hung and report_hang then does nothing.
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
  // std::exchange empties held_scripts before they are posted again in their stored order.
  for (auto& script : std::exchange(held_scripts, {})) {
    post_later(std::move(script));
  }
}

void FakeDownload::write(const std::string& partial_bytes) {
  // The file at result_path is opened in binary mode and overwritten with partial_bytes.
  std::ofstream(std::filesystem::path(result_path), std::ios::binary) << partial_bytes;
}

HRESULT FakeDownload::Cancel() {
  // cancels counts every call, including the ones that change nothing.
  ++cancels;
  if (stalled || state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
    return S_OK;
  }
  ComPtr<FakeDownload> self(this);
  post_later([self] {
    // The state is checked again when the task runs. With two Cancel calls, the second task finds
    // INTERRUPTED and state_changed fires only once.
    if (self->state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
      return;
    }
    self->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
    self->reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
    // state_changed is fired with null arguments.
    self->state_changed.fire(static_cast<ICoreWebView2DownloadOperation*>(self.Get()),
                             static_cast<IUnknown*>(nullptr));
  });
  return S_OK;
}

}  // namespace korvane_test
