// WebBrowser1: the browser view, set up for guests at an unattended kiosk: no context menu,
// no developer tools, new-window requests load in the same view, downloads refused.
//
// It also recovers by itself, so a guest never meets a blank or technical screen for long
// (the rules: kiosk/browser_recovery.h). This class is the engine's side of it: it forwards the
// engine's load and web process events to the recovery, runs its timers on the GLib main loop
// and loads the out-of-service page it asks for.
#pragma once

#include <sigc++/connection.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/web_recovery.h"
#include "kiosk/browser_recovery.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GError GError;
typedef struct _WebKitWebView WebKitWebView;
namespace Gtk {
class Widget;
}

namespace corvent::app {

class WebBrowser : private kiosk::BrowserView, private kiosk::RecoveryClock {
 public:
  explicit WebBrowser(unsigned memory_limit_mib = kWebProcessMemoryLimitMiB,
                      std::chrono::milliseconds memory_poll = kWebProcessMemoryPoll);
  ~WebBrowser() override;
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
  bool OutOfService() const { return recovery_.OutOfService(); }
  PageState State() const { return recovery_.State(); }

  // For tests: a shorter wait for pages that never answer.
  void SetLoadTimeout(std::chrono::milliseconds timeout) { recovery_.SetLoadTimeout(timeout); }

 private:
  // kiosk::BrowserView
  void ShowOutOfServicePage(const std::string& uri) override;
  void StopLoading() override;
  bool IsLoading() const override;
  std::string ActiveUri() const override;
  void GoHome() override;
  void Report(const std::string& text) override;
  // kiosk::RecoveryClock, on the default main context
  std::chrono::steady_clock::time_point Now() const override;
  void Arm(Timer timer, std::chrono::milliseconds delay) override;
  void Cancel(Timer timer) override;

  // Engine signals; enum arguments arrive as int.
  static void LoadChanged(WebKitWebView* view, int event, void* self);
  static int LoadFailed(WebKitWebView* view, int event, const char* uri, GError* error, void* self);
  static void WebProcessTerminated(WebKitWebView* view, int reason, void* self);

  GtkWidget* view_;
  Gtk::Widget* wrapper_;
  std::function<void()> go_home_;
  std::function<void(int reason)> on_terminated_;
  sigc::connection timers_[2];  // by Timer
  kiosk::BrowserRecovery recovery_{*this, *this};
};

}  // namespace corvent::app
