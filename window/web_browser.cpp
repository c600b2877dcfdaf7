#include "window/web_browser.h"

#include <gtkmm.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "common/failure.h"
#include "common/time_stamp.h"
#include "window/activity_log_lines.h"
#include "window/failure_report.h"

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

constexpr char kNoRules[] = "the page rules could not be set up";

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

// The views alive now, by id, for callbacks that may come after their view is gone. The main
// thread only.
std::map<unsigned, WebBrowser*>& LiveViews() {
  static std::map<unsigned, WebBrowser*> views;
  return views;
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

WebBrowser::WebBrowser(kiosk::PagePolicy policy, unsigned memory_limit_mib,
                       std::chrono::milliseconds memory_poll)
    : policy_(std::move(policy)), view_(NewView(memory_limit_mib, memory_poll)) {
  static unsigned last_id = 0;
  id_ = ++last_id;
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
  SetUpRules();
}

void WebBrowser::SetUpRules() {
  // A folder of this run's own: kiosks and tests running side by side never share one.
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("corvent-page-rules-XXXXXX", &error);
  if (!folder) {
    RulesFailed(error ? error->message : "no folder for them");
    g_clear_error(&error);
    return;
  }
  rules_folder_ = folder;
  g_free(folder);
  const std::string rules = policy_.ContentRules();
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(rules_folder_.c_str());
  LiveViews()[id_] = this;
  webkit_user_content_filter_store_save(store, "corvent-pages", source, nullptr,
                                        &WebBrowser::RulesSaved, GUINT_TO_POINTER(id_));
  g_bytes_unref(source);
  g_object_unref(store);  // the compilation holds it
}

void WebBrowser::RulesSaved(GObject* store, GAsyncResult* result, void* id) {
  const auto found = LiveViews().find(GPOINTER_TO_UINT(id));
  WebBrowser* self = found == LiveViews().end() ? nullptr : found->second;
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  if (!self) {
    if (filter) webkit_user_content_filter_unref(filter);
    g_clear_error(&error);
    return;
  }
  if (!filter) {
    self->RulesFailed(error ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  webkit_user_content_manager_add_filter(
      webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(self->view_)), filter);
  webkit_user_content_filter_unref(filter);
  self->rules_ = Rules::kReady;
  if (self->pending_url_) {
    const std::string url = std::move(*self->pending_url_);
    self->pending_url_.reset();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->view_), url.c_str());
  }
}

void WebBrowser::RulesFailed(const std::string& why) {
  // Without its rules the view would let any page dispense: it shows none, and the kiosk is out
  // of service for guests and for the fleet's alerts alike.
  rules_ = Rules::kFailed;
  Report("the page rules could not be set up (" + why + "); no page is shown");
  if (pending_url_) {
    const std::string url = std::move(*pending_url_);
    pending_url_.reset();
    recovery_.LoadFailed(url, kNoRules);
  }
}

WebBrowser::~WebBrowser() {
  for (auto& timer : timers_) timer.disconnect();
  LiveViews().erase(id_);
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
  if (!rules_folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(rules_folder_, ignored);
  }
}

Gtk::Widget& WebBrowser::widget() { return *wrapper_; }

void WebBrowser::Navigate(const std::string& url) {
  recovery_.KioskLoadAsked();
  // The engine takes UTF-8; bytes that are not valid text are replaced, never passed raw.
  std::string text = DisplayText(url);
  if (rules_ == Rules::kReady)
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), text.c_str());
  else if (rules_ == Rules::kPending)
    pending_url_ = std::move(text);
  else
    recovery_.LoadFailed(text, kNoRules);
}

void WebBrowser::LoadChanged(WebKitWebView*, int event, void* self) {
  auto& recovery = static_cast<WebBrowser*>(self)->recovery_;
  if (event == WEBKIT_LOAD_STARTED) recovery.LoadStarted();
  if (event == WEBKIT_LOAD_COMMITTED) recovery.LoadCommitted();
  if (event == WEBKIT_LOAD_FINISHED) recovery.LoadFinished();
}

int WebBrowser::LoadFailed(WebKitWebView*, int, const char* uri, GError* error, void* self) {
  auto* browser = static_cast<WebBrowser*>(self);
  if (error && error->domain == WEBKIT_POLICY_ERROR && uri &&
      !browser->policy_.AllowsTopPage(uri)) {
    // Refused by the page rules (or the engine's own, for data: and the like): the guest stays
    // on the page they were on, in the middle of their check-in.
    if (auto line = browser->policy_.NoteRefusedPage(uri, std::chrono::steady_clock::now()))
      WriteJournalLine(*line);
    return TRUE;
  }
  if (!IsOutage(error)) return FALSE;  // the engine shows nothing for these
  std::string why;
  if (error) {
    why.append(error->message ? error->message : "")
        .append(" (")
        .append(g_quark_to_string(error->domain))
        .append(" ")
        .append(std::to_string(error->code))
        .append(")");
  }
  browser->recovery_.LoadFailed(uri ? uri : "", why);
  return TRUE;
}

const char* TerminationLabel(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded_memory_limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated_by_api";
    default:
      return "other";
  }
}

void WebBrowser::WebProcessTerminated(WebKitWebView*, int reason, void* self) {
  auto* browser = static_cast<WebBrowser*>(self);
  ++browser->web_process_ends_[TerminationLabel(reason)];
  browser->recovery_.WebProcessTerminated(TerminationReason(reason));
}

void WebBrowser::ShowOutOfServicePage(const std::string& uri) {
  webkit_web_view_load_alternate_html(WEBKIT_WEB_VIEW(view_), kOutOfServicePage, uri.c_str(),
                                      nullptr);
}

void WebBrowser::StopLoading() { webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(view_)); }

bool WebBrowser::IsLoading() const { return webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view_)); }

std::string WebBrowser::ActiveUri() const {
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
  return uri ? uri : "";
}

void WebBrowser::GoHome() {
  if (go_home_) go_home_();
}

void WebBrowser::Report(const std::string& text) {
  WriteFailureToStderr("browser", DisplayText(text));
}

std::chrono::steady_clock::time_point WebBrowser::Now() const {
  return std::chrono::steady_clock::now();
}

void WebBrowser::Arm(Timer timer, std::chrono::milliseconds delay) {
  auto& connection = timers_[static_cast<int>(timer)];
  connection.disconnect();
  // The engine's signal has returned before the timer runs.
  connection = Glib::signal_timeout().connect(
      [this, timer] {
        recovery_.TimerFired(timer);
        return false;
      },
      static_cast<unsigned>(delay.count()));
}

void WebBrowser::Cancel(Timer timer) { timers_[static_cast<int>(timer)].disconnect(); }

}  // namespace corvent::app
