#include "app/web_browser.h"

#include <gtkmm.h>
#include <webkit/webkit.h>

#include "app/activity_log_lines.h"
#include "common/failure.h"

namespace corvent::app {
namespace {

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // handled: show nothing
}

GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  // A guest must never be left in a second window the kiosk cannot send home.
  if (auto* request = webkit_navigation_action_get_request(action)) {
    if (const char* uri = webkit_uri_request_get_uri(request)) webkit_web_view_load_uri(view, uri);
  }
  return nullptr;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE &&
      !webkit_response_policy_decision_is_mime_type_supported(
          WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
    webkit_policy_decision_ignore(decision);  // would be a download
    return TRUE;
  }
  return FALSE;
}

void OnDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

}  // namespace

WebBrowser::WebBrowser() : view_(webkit_web_view_new()) {
  if (!view_) throw Failure("EBrowserError", "The browser view could not be created");
  g_object_ref_sink(view_);
  auto* web_view = WEBKIT_WEB_VIEW(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(web_view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  g_signal_connect(web_view, "create", G_CALLBACK(OnCreate), nullptr);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  if (WebKitNetworkSession* session = webkit_web_view_get_network_session(web_view)) {
    g_signal_connect(session, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
  }
  wrapper_ = Glib::wrap(view_);
}

WebBrowser::~WebBrowser() {
  if (WebKitNetworkSession* session = webkit_web_view_get_network_session(WEBKIT_WEB_VIEW(view_)))
    g_signal_handlers_disconnect_by_func(session, reinterpret_cast<gpointer>(&OnDownloadStarted),
                                         nullptr);
  if (GtkWidget* parent = gtk_widget_get_parent(view_); parent && GTK_IS_BOX(parent))
    gtk_box_remove(GTK_BOX(parent), view_);
  else if (parent)
    gtk_widget_unparent(view_);
  g_object_unref(view_);
}

Gtk::Widget& WebBrowser::widget() { return *wrapper_; }

void WebBrowser::Navigate(const std::string& url) {
  // The engine takes UTF-8; bytes that are not valid text are replaced, never passed raw.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), DisplayText(url).c_str());
}

}  // namespace corvent::app
