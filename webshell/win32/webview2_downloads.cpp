// Downloads on WebView2. The shell's policy decides first; an allowed download asks the user
// where to save it (the save dialog asks before it lets a file be replaced), the engine writes
// into a temporary file beside the chosen one, and only a complete download is moved into
// place. A cancelled or failed one leaves any earlier file as it was. The shell's exit cancels
// what is under way and removes its files.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "text_win32.h"
#include "webshell/download_files.h"
#include "webview2_view.h"

namespace webshell::win32 {

namespace {
// What the engine writes while a download runs, beside the file it was told to write: the
// Chromium engine's intermediate name. Removed with the temporary file.
constexpr std::string_view kEngineSuffix = ".crdownload";

struct Download {
  DownloadRequest request;
  std::wstring chosen;
  std::wstring partial;
  EventRegistrationToken token{};
  ComPtr<ICoreWebView2DownloadOperation> operation;
};

// Downloads whose save path was chosen and that have not ended, for the shell's exit.
std::vector<std::shared_ptr<Download>>& under_way() {
  static std::vector<std::shared_ptr<Download>> downloads;
  return downloads;
}

UnfinishedDownloads& unfinished() {
  static UnfinishedDownloads files{std::string(kEngineSuffix)};
  return files;
}

// Tells the window about a failed download while it is there; once it has gone (the download
// outlived its window), standard error is the only place left to say it.
void report(const std::weak_ptr<WebView2View*>& alive,
            WebView2Client* client,
            const DownloadRequest& request,
            const std::string& message) {
  if (alive.lock()) {
    client->web_view_download_failed(request, message);
    return;
  }
  std::fprintf(stderr, "download of %s failed: %s\n", request.url.c_str(), message.c_str());
  std::fflush(stderr);
}

// Moves the finished file into place; a file another program holds for a moment (a scanner
// looking at the new file, an indexer) is tried again for up to a second.
DWORD move_into_place(const std::wstring& from, const std::wstring& to) {
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ERROR_SUCCESS;
    }
    error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
        error != ERROR_LOCK_VIOLATION) {
      break;
    }
    Sleep(100);
  }
  return error;
}

void finish(const std::weak_ptr<WebView2View*>& alive,
            WebView2Client* client,
            ICoreWebView2DownloadOperation* operation,
            Download& download) {
  COREWEBVIEW2_DOWNLOAD_STATE state{};
  if (FAILED(operation->get_State(&state)) || state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) {
    return;
  }
  operation->remove_StateChanged(download.token);
  std::erase_if(under_way(), [&](const auto& entry) { return entry.get() == &download; });
  if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
    unfinished().settle(download.partial);
    DWORD error = move_into_place(download.partial, download.chosen);
    if (error == ERROR_SUCCESS) {
      return;
    }
    // The data is whole: it stays where it is rather than be lost.
    report(alive, client, download.request,
           fmt::format("could not save {} ({}); the downloaded data is kept as {}",
                       to_utf8(download.chosen), error_text(error), to_utf8(download.partial)));
    return;
  }
  unfinished().remove(download.partial);
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason{};
  operation->get_InterruptReason(&reason);
  if (reason != COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED) {
    report(alive, client, download.request, "the download was interrupted");
  }
}
}  // namespace

Result<> WebView2View::install_downloads() {
  ComPtr<ICoreWebView2_4> view4;
  if (FAILED(query(view_.Get(), IID_ICoreWebView2_4, view4))) {
    return fail("the WebView2 runtime is too old for the shell (it lacks download events)");
  }
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto starting = make_handler<ICoreWebView2DownloadStartingEventHandler>(
      IID_ICoreWebView2DownloadStartingEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        ComPtr<ICoreWebView2DownloadOperation> operation;
        CoTaskString uri;
        CoTaskString suggested;
        if (!self || FAILED(args->get_DownloadOperation(&operation)) ||
            FAILED(operation->get_Uri(uri.put())) ||
            FAILED(args->get_ResultFilePath(suggested.put()))) {
          args->put_Cancel(TRUE);
          return S_OK;
        }
        WebView2View& view = **self;
        // The engine's own download bar stays hidden: the shell tells about downloads itself.
        args->put_Handled(TRUE);
        DownloadRequest request{
            .window_label = view.options_.label,
            .url = to_utf8(uri.get()),
            .suggested_name = to_utf8(std::filesystem::path(suggested.get()).filename().wstring()),
        };
        if (!view.client_.web_view_download(request)) {
          args->put_Cancel(TRUE);
          return S_OK;
        }
        ComPtr<ICoreWebView2Deferral> deferral;
        if (FAILED(args->GetDeferral(&deferral))) {
          args->put_Cancel(TRUE);
          return S_OK;
        }
        ComPtr<ICoreWebView2DownloadStartingEventArgs> held(args);
        WebView2Client* client = &view.client_;
        view.client_.web_view_save_path(request, [held, deferral, operation, client, request,
                                                  alive](std::optional<std::wstring> chosen) {
          if (!chosen) {
            held->put_Cancel(TRUE);
            deferral->Complete();
            return;
          }
          auto download = std::make_shared<Download>();
          download->request = request;
          download->chosen = *chosen;
          // Unique per download in this process, so two saves to one name never share it.
          static unsigned long next = 0;
          download->partial =
              download_temporary_path(*chosen, fmt::format("{}-{}", GetCurrentProcessId(), ++next),
                                      kEngineSuffix.size())
                  .wstring();
          download->operation = operation;
          held->put_ResultFilePath(download->partial.c_str());
          auto changed = make_handler<ICoreWebView2StateChangedEventHandler>(
              IID_ICoreWebView2StateChangedEventHandler,
              // The window may be gone by the time the download ends: the client is used
              // only while its view is alive.
              [alive, client, download](ICoreWebView2DownloadOperation* sender, IUnknown*) {
                finish(alive, client, sender, *download);
                return S_OK;
              });
          if (SUCCEEDED(operation->add_StateChanged(changed.Get(), &download->token))) {
            under_way().push_back(download);
            unfinished().add(download->partial);
          }
          deferral->Complete();
        });
        return S_OK;
      });
  if (HRESULT added = view4->add_DownloadStarting(starting.Get(), &token); FAILED(added)) {
    return fail("add_DownloadStarting failed (" + describe_hresult(added) + ")");
  }
  return {};
}

void cancel_unfinished_downloads() {
  // The engine is told to stop each one, and given a moment to say it has (its StateChanged
  // then removes the file as for any cancellation); what it has not answered for by then is
  // removed here, so nothing partial stays.
  for (const auto& download : std::vector(under_way())) {
    download->operation->Cancel();
  }
  auto deadline = GetTickCount64() + 2000;
  while (!under_way().empty() && GetTickCount64() < deadline) {
    MSG message;
    if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        break;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    } else {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }
  for (const auto& download : std::exchange(under_way(), {})) {
    download->operation->remove_StateChanged(download->token);
  }
  unfinished().remove_all();
}

}  // namespace webshell::win32
