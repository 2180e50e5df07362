// Custom URI schemes of the GTK backend: "kerno" for the shell's own assets
// and those the shell registers, answered by the host.
#include <fmt/format.h>

#include "kerno/gtk/gtk_backend.hpp"

namespace kerno::gtk {

namespace {

// The context handed to a registered scheme's callback: the backend, to reach its host, and the
// scheme the request arrived under. WebKit owns each one and frees it through the destroy notify
// given in register_schemes.
struct SchemeReg {
  GtkBackend* backend;
  std::string scheme;
};

// Copies a WebKit scheme request into the host's form: the URI, the method ("GET" when WebKit
// reports none or an empty one), every header pair in order, and the whole body.
SchemeRequest read_request(WebKitURISchemeRequest* request) {
  SchemeRequest req;
  req.uri = text_of(webkit_uri_scheme_request_get_uri(request));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method && *method ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
        },
        &req);
  }
  // The body is read synchronously in 16 KiB chunks until a read returns 0 at the end or a
  // negative value; in both cases what was read so far is kept.
  if (Object<GInputStream> body{webkit_uri_scheme_request_get_http_body(request)}) {
    char buf[16384];
    gssize n;
    while ((n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr)) > 0) req.body.append(buf, n);
  }
  return req;
}

// The body is copied into GBytes and served from a memory stream whose length is given up front.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& resp) {
  Bytes bytes(g_bytes_new(resp.body.data(), resp.body.size()));
  Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  Object<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(resp.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(resp.status), nullptr);
  // The MIME type is the content type up to any ';', with trailing spaces trimmed: "text/html;
  // charset=utf-8" gives "text/html", and an empty result gives "application/octet-stream".
  std::string mime = resp.content_type.substr(0, resp.content_type.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  webkit_uri_scheme_response_set_content_type(response.get(), mime.empty() ? "application/octet-stream" : mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The full content type, parameters included, is also sent as a Content-Type header, unless the
  // host's own headers already carry one (the name is compared case-insensitively).
  bool has_type = false;
  for (const auto& [name, value] : resp.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) has_type = true;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!has_type && !resp.content_type.empty())
    soup_message_headers_append(headers, "Content-Type", resp.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The label and document are filled in only when the request comes from a web view this backend
// tracks; otherwise they stay empty.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* reg = static_cast<SchemeReg*>(data);
  GtkBackend* self = reg->backend;
  SchemeRequest req = read_request(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    if (Win* w = self->find_view(view)) {
      req.label = w->label;
      req.document = w->committed_uri;
    }

  SchemeResponse resp;
  bool answered = false;
  // If the host's handler throws, guard catches the exception and answered stays false, so the
  // page gets a 500 "internal error" instead of a request that is never finished.
  guard("kerno::gtk::scheme", [&] {
    resp = self->host().on_scheme_request(reg->scheme, req);
    answered = true;
  });
  if (!answered) {
    resp = SchemeResponse{};
    resp.status = 500;
    resp.body = "internal error";
  }
  finish(request, resp);
}

}  // namespace

// The asset scheme always comes first, and a copy of it in schemes is skipped. Each scheme is also
// marked secure and CORS-enabled in WebKit's security manager.
void GtkBackend::register_schemes(const std::vector<std::string>& schemes) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  std::vector<std::string> all{kAssetScheme};
  for (const auto& s : schemes)
    if (s != kAssetScheme) all.push_back(s);
  for (const auto& s : all) {
    webkit_web_context_register_uri_scheme(context_, s.c_str(), &on_scheme_request, new SchemeReg{this, s},
                                           [](gpointer p) { delete static_cast<SchemeReg*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
}

}  // namespace kerno::gtk
