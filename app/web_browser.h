// WebBrowser1: the browser view, set up for guests at an unattended kiosk: no context menu,
// no developer tools, new-window requests load in the same view, downloads refused.
//
// It also recovers by itself, so a guest never meets a blank or technical screen for long.
// When the web process ends (a crash, the OOM killer, or the engine itself past the process's
// memory limit) the view goes home, backing off while it keeps dying; when a page cannot be
// reached, home is tried again. Meanwhile a plain out-of-service page stands.
#pragma once

#include <sigc++/connection.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/web_recovery.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GError GError;
typedef struct _WebKitWebView WebKitWebView;
namespace Gtk {
class Widget;
}

namespace corvent::app {

// Pause after a page could not be reached before home is tried again.
inline constexpr std::chrono::seconds kHomeRetryInterval{5};
// A page the kiosk asked for (home, a retry) that has not begun to arrive after this long
// counts as unreachable: a server that takes connections and never answers would otherwise
// leave the view waiting. A page the guest's own navigation asked for may take longer (a
// payment, a slow search): the engine's limits and the 100 s trip home bound it.
inline constexpr std::chrono::seconds kPageLoadTimeout{30};

class WebBrowser {
 public:
  explicit WebBrowser(unsigned memory_limit_mib = kWebProcessMemoryLimitMiB,
                      std::chrono::milliseconds memory_poll = kWebProcessMemoryPoll);
  ~WebBrowser();
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  Gtk::Widget& widget();
  // Starts loading the address, replacing the page shown; returns without waiting.
  void Navigate(const std::string& url);

  // How the view goes home when it recovers by itself; called on the main thread, never from
  // inside an engine signal.
  void SetGoHome(std::function<void()> go_home) { go_home_ = std::move(go_home); }
  // Told of each end of the web process, with the engine's WebKitWebProcessTerminationReason.
  void SetOnTerminated(std::function<void(int reason)> on_terminated) {
    on_terminated_ = std::move(on_terminated);
  }

  // True while the out-of-service page stands: from a failed load, or from a web process's end
  // that is waited out, until a page is loaded again.
  bool OutOfService() const { return out_of_service_; }
  PageState State() const;

  // For tests: a shorter wait for pages that never answer.
  void SetLoadTimeout(std::chrono::milliseconds timeout) { load_timeout_ = timeout; }

 private:
  void OnLoadStarted();
  void OnLoadCommitted();
  void OnLoadFinished();
  bool OnLoadFailed(const char* uri, const GError* error);
  void OnLoadTimedOut();
  void EnterOutage(const std::string& uri, const std::string& why);
  void OnWebProcessTerminated(int reason);
  void ShowOutOfServicePage(const char* uri);
  void GoHomeIn(std::chrono::milliseconds delay);

  // Engine signals; enum arguments arrive as int.
  static void LoadChanged(WebKitWebView* view, int event, void* self);
  static int LoadFailed(WebKitWebView* view, int event, const char* uri, GError* error, void* self);
  static void WebProcessTerminated(WebKitWebView* view, int reason, void* self);

  GtkWidget* view_;
  Gtk::Widget* wrapper_;
  std::function<void()> go_home_;
  std::function<void(int reason)> on_terminated_;
  CrashBackoff backoff_;
  sigc::connection go_home_timer_;
  sigc::connection load_timer_;
  std::chrono::milliseconds load_timeout_ = kPageLoadTimeout;
  bool out_of_service_ = false;
  // The out-of-service page has been asked for and not yet committed, or it is on screen.
  bool page_pending_ = false;
  bool page_shown_ = false;
  // Navigate was called and its load has not started yet; the load under way is the kiosk's.
  bool own_load_asked_ = false;
  bool own_load_ = false;
  bool load_committed_ = false;  // the load under way has committed a page of its own
  bool page_loaded_ = false;
};

}  // namespace corvent::app
