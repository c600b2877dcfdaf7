// WebBrowser1: the browser view, set up for guests at an unattended kiosk: no context menu,
// no developer tools, new-window requests load in the same view, downloads refused.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;
namespace Gtk {
class Widget;
}

namespace corvent::app {

class WebBrowser {
 public:
  WebBrowser();
  ~WebBrowser();
  WebBrowser(const WebBrowser&) = delete;
  WebBrowser& operator=(const WebBrowser&) = delete;

  Gtk::Widget& widget();
  // Starts loading the address, replacing the page shown; returns without waiting.
  void Navigate(const std::string& url);

 private:
  GtkWidget* view_;
  Gtk::Widget* wrapper_;
};

}  // namespace corvent::app
