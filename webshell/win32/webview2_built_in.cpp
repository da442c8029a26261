// Built-in pages on WebView2: the built-in origin is a custom scheme registered on the
// environment, and every request for it is answered here from the shell's own table (the same
// bytes, headers and per-response style nonce as on every platform). Nothing else may fetch it.
#include <shlwapi.h>

#include <fmt/format.h>

#include "text_win32.h"
#include "webview2_view.h"

namespace webshell::win32 {

namespace {
// The path and query of a built-in address, which the filter guarantees starts with the origin.
std::pair<std::string, std::string> path_and_query(std::string_view address) {
  // Cutting the origin with std::min keeps remove_prefix in range even for an address shorter than
  // the origin; for example "<origin>/a/b?x=1#top" becomes "/a/b?x=1#top".
  address.remove_prefix(std::min(address.size(), kBuiltInOrigin.size()));
  // The fragment is cut before the query is looked for, so a '?' after '#' never starts a query:
  // "/a/b?x=1#top" becomes "/a/b?x=1".
  address = address.substr(0, address.find('#'));
  auto question = address.find('?');
  std::string path(address.substr(0, question));
  // With no '?' the query is empty; otherwise it is everything after the first '?', here "x=1".
  std::string query(question == std::string_view::npos ? std::string_view()
                                                       : address.substr(question + 1));
  // A bare origin leaves an empty path, which is served as "/".
  return {path.empty() ? std::string("/") : path, query};
}

// Only 200 and 404 get their own phrase; every other status, the handler's 500 included, reads
// "Internal Server Error".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}
}  // namespace

Result<> WebView2View::install_built_in() {
  // The filter matches every address under the built-in origin for all resource kinds, so
  // documents, scripts and styles all reach the handler below.
  std::wstring filter = to_wide(fmt::format("{}/*", kBuiltInOrigin));
  if (HRESULT added = view_->AddWebResourceRequestedFilter(filter.c_str(),
                                                           COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
      FAILED(added)) {
    return fail("AddWebResourceRequestedFilter failed (" + describe_hresult(added) + ")");
  }
  // The handler keeps only a weak reference, so a request arriving after the view is gone returns
  // without a response.
  std::weak_ptr<WebView2View*> alive = alive_;
  EventRegistrationToken token{};
  auto requested = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [alive](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
        auto self = alive.lock();
        ComPtr<ICoreWebView2WebResourceRequest> request;
        CoTaskString uri;
        // A request whose address cannot be read is left without a response here.
        if (!self || FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(uri.put()))) {
          return S_OK;
        }
        WebView2View& view = **self;
        auto [path, query] = path_and_query(to_utf8(uri.get()));
        // A failed lookup becomes a 500 whose plain-text body is the error's sentence.
        auto served = view.client_.web_view_built_in(path, query);
        AssetResponse response;
        if (served) {
          response = *std::move(served);
        } else {
          response.status = 500;
          response.mime_type = "text/plain; charset=utf-8";
          response.body = served.error().message;
        }
        // Content-Type comes first and each further header follows after a CRLF, the single header
        // string CreateWebResourceResponse takes.
        std::string headers = fmt::format("Content-Type: {}", response.mime_type);
        for (const auto& [name, value] : response.headers) {
          headers += fmt::format("\r\n{}: {}", name, value);
        }
        ComPtr<IStream> body =
            adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                    static_cast<UINT>(response.body.size())));
        ComPtr<ICoreWebView2WebResourceResponse> answer;
        // If the stream or the response cannot be made, no response is set.
        if (body &&
            SUCCEEDED(view.environment_->CreateWebResourceResponse(
                body.Get(), response.status, to_wide(reason_phrase(response.status)).c_str(),
                to_wide(headers).c_str(), &answer))) {
          args->put_Response(answer.Get());
        }
        return S_OK;
      });
  if (HRESULT added = view_->add_WebResourceRequested(requested.Get(), &token); FAILED(added)) {
    return fail("add_WebResourceRequested failed (" + describe_hresult(added) + ")");
  }
  return {};
}

}  // namespace webshell::win32
