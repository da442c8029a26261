// The built-in asset origin: a URI scheme on the web context that answers with the pages
// compiled into the executable, each under the content security policy with its own nonce.

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "backend_gtk.h"
#include "webshell/assets.h"

namespace webshell::gtk {

namespace {

struct GUriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

void refuse(WebKitURISchemeRequest* request, const std::string& message) {
  std::unique_ptr<GError, GErrorFree> error(
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace

void GtkBackend::register_built_in_scheme(WebKitWebContext* context) {
  std::string scheme(kBuiltInScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so its pages are secure contexts; local and display-isolated, so that pages of
  // other schemes (the loopback console, anything it links to) can neither load, frame,
  // link to nor fetch the built-in pages. The shell itself opens them through the API, which
  // these rules do not restrict.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_built_in_request, this,
                                         nullptr);
}

std::string GtkBackend::built_in_address(std::string_view path) {
  return fmt::format("{}{}", kBuiltInOrigin, path);
}

void GtkBackend::on_built_in_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* address = webkit_uri_scheme_request_get_uri(request);
  std::unique_ptr<GUri, GUriUnref> uri(g_uri_parse(address, G_URI_FLAGS_NONE, nullptr));
  // Only the one origin serves pages: another host would be another origin, one the
  // permission set does not know.
  const char* host = uri ? g_uri_get_host(uri.get()) : nullptr;
  if (host == nullptr || std::string_view(host) != kBuiltInHost) {
    refuse(request, fmt::format("{} is not on the built-in origin", address));
    return;
  }
  if (built_in_action(g_uri_get_path(uri.get()))) {
    refuse(request, fmt::format("{} is an action, not a page", address));
    return;
  }
  const char* query = g_uri_get_query(uri.get());
  auto response = serve_built_in(self->context_->pages, self->context_->content_security_policy,
                                 g_uri_get_path(uri.get()), query != nullptr ? query : "");
  if (!response) {
    refuse(request, response.error().message);
    return;
  }

  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(g_memdup2(response->body.data(), response->body.size()),
                                          static_cast<gssize>(response->body.size()), g_free));
  GObjectPtr<WebKitURISchemeResponse> answer(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response->body.size())));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response->status),
                                        nullptr);
  webkit_uri_scheme_response_set_content_type(answer.get(), response->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

gboolean GtkBackend::on_action_link(WebKitWebView* view,
                                    WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type,
                                    gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* navigation = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* address =
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
  std::unique_ptr<GUri, GUriUnref> target(g_uri_parse(address, G_URI_FLAGS_NONE, nullptr));
  if (!target || g_strcmp0(g_uri_get_scheme(target.get()), kBuiltInScheme.data()) != 0) {
    return FALSE;
  }
  auto action = built_in_action(g_uri_get_path(target.get()));
  if (!action) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  // Only the operator's own click on a page the shell put there counts: a built-in page runs
  // no script, and pages of other origins cannot reach the built-in origin at all.
  const char* current = webkit_web_view_get_uri(view);
  bool from_built_in_page =
      current != nullptr && window_url_of(current).kind == WindowUrl::Kind::kBuiltIn;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && from_built_in_page &&
      webkit_navigation_action_is_user_gesture(navigation)) {
    auto* native = static_cast<NativeWindow*>(data);
    WindowEvent requested{WindowEvent::Kind::kActionRequested};
    requested.detail = *std::move(action);
    native->backend->post_window_event(native->label, std::move(requested));
  }
  return TRUE;
}

}  // namespace webshell::gtk
