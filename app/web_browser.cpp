#include "app/web_browser.h"

#include <gtkmm.h>
#include <webkit/webkit.h>

#include "app/activity_log_lines.h"
#include "app/failure_report.h"
#include "common/failure.h"

namespace corvent::app {

namespace {

// Shown while pages cannot be reached: what a guest needs to know, nothing technical.
constexpr char kOutOfServicePage[] = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Out of service</title>
<style>
html, body { height: 100%; margin: 0; }
body { display: flex; flex-direction: column; align-items: center; justify-content: center;
       background: #ffffff; color: #202020; font-family: sans-serif; text-align: center;
       cursor: default; user-select: none; }
h1 { font-size: 64px; margin: 0 40px 32px; }
p { font-size: 36px; margin: 0 40px; }
</style></head>
<body><h1>Temporarily out of service</h1>
<p>We are sorry for the inconvenience. Please try again in a few minutes.</p></body></html>
)html";

const char* TerminationReason(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was terminated";
    default:
      return "ended";
  }
}

// A load replaced by another, or one the view itself stopped (a refused download), is no
// outage: only a page that could not be reached is.
bool IsOutage(const GError* error) {
  if (!error) return true;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return false;
  return error->domain != WEBKIT_POLICY_ERROR && error->domain != WEBKIT_DOWNLOAD_ERROR &&
         error->domain != WEBKIT_MEDIA_ERROR;
}

GtkWidget* NewView(unsigned memory_limit_mib, std::chrono::milliseconds memory_poll) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, memory_limit_mib);
  // By default the engine only tries to release memory; past the limit it must end the
  // process, so that the view can start over with the home page.
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(
      memory, std::chrono::duration<double>(memory_poll).count());
  auto* context = static_cast<WebKitWebContext*>(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  auto* view =
      static_cast<GtkWidget*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);  // the view holds it
  return view;
}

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

WebBrowser::WebBrowser(unsigned memory_limit_mib, std::chrono::milliseconds memory_poll)
    : view_(NewView(memory_limit_mib, memory_poll)) {
  if (!view_) throw Failure("EBrowserError", "The browser view could not be created");
  g_object_ref_sink(view_);
  auto* web_view = WEBKIT_WEB_VIEW(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(web_view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
  g_signal_connect(web_view, "create", G_CALLBACK(OnCreate), nullptr);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(&WebBrowser::LoadChanged), this);
  g_signal_connect(web_view, "load-failed", G_CALLBACK(&WebBrowser::LoadFailed), this);
  g_signal_connect(web_view, "web-process-terminated",
                   G_CALLBACK(&WebBrowser::WebProcessTerminated), this);
  if (WebKitNetworkSession* session = webkit_web_view_get_network_session(web_view)) {
    g_signal_connect(session, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
  }
  wrapper_ = Glib::wrap(view_);
}

WebBrowser::~WebBrowser() {
  go_home_timer_.disconnect();
  load_timer_.disconnect();
  // Ending the view ends its web process too; that is no failure to recover from.
  g_signal_handlers_disconnect_by_data(view_, this);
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
  // A new load replaces the out-of-service page's, if that is still on its way.
  page_pending_ = false;
  own_load_asked_ = true;
  // The engine takes UTF-8; bytes that are not valid text are replaced, never passed raw.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), DisplayText(url).c_str());
}

void WebBrowser::LoadChanged(WebKitWebView*, int event, void* self) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<WebBrowser*>(self)->OnLoadStarted();
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebBrowser*>(self)->OnLoadCommitted();
  if (event == WEBKIT_LOAD_FINISHED) static_cast<WebBrowser*>(self)->OnLoadFinished();
}

PageState WebBrowser::State() const {
  if (out_of_service_) return PageState::kOutOfService;
  if (own_load_asked_ || own_load_) return PageState::kLoading;
  return page_loaded_ ? PageState::kLoaded : PageState::kNotRequested;
}

int WebBrowser::LoadFailed(WebKitWebView*, int, const char* uri, GError* error, void* self) {
  return static_cast<WebBrowser*>(self)->OnLoadFailed(uri, error) ? TRUE : FALSE;
}

void WebBrowser::WebProcessTerminated(WebKitWebView*, int reason, void* self) {
  static_cast<WebBrowser*>(self)->OnWebProcessTerminated(reason);
}

void WebBrowser::OnLoadStarted() {
  // Whatever was loading has been replaced: by the kiosk's own load, or by one the page or the
  // guest started, which gets no deadline of ours.
  own_load_ = own_load_asked_;
  own_load_asked_ = false;
  load_committed_ = false;
  load_timer_.disconnect();
  if (!own_load_) return;
  load_timer_ = Glib::signal_timeout().connect(
      [this] {
        OnLoadTimedOut();
        return false;
      },
      static_cast<unsigned>(load_timeout_.count()));
}

void WebBrowser::OnLoadCommitted() {
  load_timer_.disconnect();
  if (page_pending_) {
    page_pending_ = false;
    page_shown_ = true;
    return;
  }
  page_shown_ = false;
  load_committed_ = true;
  backoff_.OnLoaded(CrashBackoff::Clock::now());
  if (out_of_service_) {
    out_of_service_ = false;
    go_home_timer_.disconnect();
    WriteFailureToStderr("browser", "pages load again");
  }
}

void WebBrowser::OnLoadFinished() {
  // Also after a failure, which has had its say already. A load replaced by a newer one may
  // finish after that one started: then the view is still loading, and the newer load counts.
  if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view_))) return;
  own_load_ = false;
  if (load_committed_ && !out_of_service_) page_loaded_ = true;
  load_committed_ = false;
}

bool WebBrowser::OnLoadFailed(const char* uri, const GError* error) {
  if (!IsOutage(error)) return false;  // the engine shows nothing for these
  load_timer_.disconnect();
  std::string why;
  if (error) {
    why.append(error->message ? error->message : "")
        .append(" (")
        .append(g_quark_to_string(error->domain))
        .append(" ")
        .append(std::to_string(error->code))
        .append(")");
  }
  EnterOutage(uri ? uri : "", why);
  // A failed retry leaves the out-of-service page standing, as a provisional load does.
  if (!page_pending_ && !page_shown_) ShowOutOfServicePage(uri);
  GoHomeIn(kHomeRetryInterval);
  return true;
}

void WebBrowser::OnLoadTimedOut() {
  auto* view = WEBKIT_WEB_VIEW(view_);
  if (!webkit_web_view_is_loading(view)) return;  // it failed, and that has been handled
  const char* active = webkit_web_view_get_uri(view);
  const std::string uri = active ? active : "";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(load_timeout_);
  EnterOutage(uri, "no answer within " + std::to_string(seconds.count()) + " s");
  if (page_shown_)
    webkit_web_view_stop_loading(view);  // the out-of-service page stays
  else
    ShowOutOfServicePage(uri.c_str());
  GoHomeIn(kHomeRetryInterval);
}

void WebBrowser::EnterOutage(const std::string& uri, const std::string& why) {
  if (out_of_service_) return;
  // What the engine's own error page would have said goes to standard error instead, once per
  // outage: the retries every few seconds would bury the journal.
  out_of_service_ = true;
  WriteFailureToStderr("browser", DisplayText("cannot load " + uri + ": " + why));
}

void WebBrowser::ShowOutOfServicePage(const char* uri) {
  page_pending_ = true;
  webkit_web_view_load_alternate_html(WEBKIT_WEB_VIEW(view_), kOutOfServicePage, uri, nullptr);
}

void WebBrowser::OnWebProcessTerminated(int reason) {
  if (on_terminated_) on_terminated_(reason);
  load_timer_.disconnect();
  own_load_ = false;
  load_committed_ = false;
  // Only the out-of-service page itself dying leaves the view blank while it waits: showing it
  // again at once could crash again at once.
  const bool out_of_service_page_died = page_pending_ || page_shown_;
  page_pending_ = false;
  page_shown_ = false;
  const auto delay = backoff_.OnTerminated(CrashBackoff::Clock::now());
  std::string text = "web process ";
  text.append(TerminationReason(reason)).append("; going home ");
  text.append(delay.count() == 0 ? "now" : "in " + std::to_string(delay.count()) + " s");
  WriteFailureToStderr("browser", text);
  if (delay.count() > 0 && !out_of_service_page_died) {
    out_of_service_ = true;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    ShowOutOfServicePage(std::string(uri ? uri : "about:blank").c_str());
  }
  GoHomeIn(delay);
}

void WebBrowser::GoHomeIn(std::chrono::milliseconds delay) {
  // One pending trip home at a time; the engine's signal has returned before it runs.
  go_home_timer_.disconnect();
  go_home_timer_ = Glib::signal_timeout().connect(
      [this] {
        if (go_home_) go_home_();
        return false;
      },
      static_cast<unsigned>(delay.count()));
}

}  // namespace corvent::app
