// WebBrowser1: the browser view, set up for guests at an unattended kiosk: no context menu,
// no developer tools, new-window requests load in the same view, downloads refused. Guests stay
// in the reservation application, and no other page in it may ask for a room card: the engine
// refuses both by the page policy's rules (kiosk/page_policy.h), which are in place before the
// first page loads.
//
// It also recovers by itself, so a guest never meets a blank or technical screen for long
// (the rules: kiosk/browser_recovery.h). This class is the engine's side of it: it forwards the
// engine's load and web process events to the recovery, runs its timers on the GLib main loop
// and loads the out-of-service page it asks for.
#pragma once

#include <sigc++/connection.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "kiosk/browser_recovery.h"
#include "kiosk/page_policy.h"
#include "window/web_recovery.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GError GError;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
namespace Gtk {
class Widget;
}

namespace corvent::app {

// The label of a WebKitWebProcessTerminationReason: "crashed", "exceeded_memory_limit",
// "terminated_by_api", or "other".
const char* TerminationLabel(int reason);

class WebBrowser : private kiosk::BrowserView, private kiosk::RecoveryClock {
 public:
  explicit WebBrowser(kiosk::PagePolicy policy,
                      unsigned memory_limit_mib = kWebProcessMemoryLimitMiB,
                      std::chrono::milliseconds memory_poll = kWebProcessMemoryPoll);
  ~WebBrowser() override;
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  Gtk::Widget& widget();
  // Starts loading the address, replacing the page shown; returns without waiting. Asked
  // before the page rules are in place, the load starts once they are; if they cannot be set
  // up, nothing loads, and the load counts as failed: the out-of-service page stands.
  void Navigate(const std::string& url);

  // How the view goes home when it recovers by itself; called on the main thread, never from
  // inside an engine signal.
  void SetGoHome(std::function<void()> go_home) { go_home_ = std::move(go_home); }

  // True while the out-of-service page stands: from a failed load, or from a web process's end
  // that is waited out, until a page is loaded again.
  bool OutOfService() const { return recovery_.OutOfService(); }
  PageState State() const { return recovery_.State(); }
  // Ends of the web process since the start, by TerminationLabel.
  const std::map<std::string, std::uint64_t>& WebProcessEnds() const { return web_process_ends_; }
  // Top pages the engine refused since the start.
  std::uint64_t PagesRefused() const { return policy_.refused_pages(); }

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
  static void RulesSaved(GObject* store, GAsyncResult* result, void* id);
  void SetUpRules();
  void RulesFailed(const std::string& why);

  enum class Rules { kPending, kReady, kFailed };

  kiosk::PagePolicy policy_;
  GtkWidget* view_;
  std::string rules_folder_;  // the engine keeps the compiled rules here while it runs
  unsigned id_;               // how the rules' compilation finds this view, if it is still there
  Rules rules_ = Rules::kPending;
  std::optional<std::string> pending_url_;
  Gtk::Widget* wrapper_;
  std::function<void()> go_home_;
  std::map<std::string, std::uint64_t> web_process_ends_;
  sigc::connection timers_[2];  // by Timer
  kiosk::BrowserRecovery recovery_{*this, *this};
};

}  // namespace corvent::app
