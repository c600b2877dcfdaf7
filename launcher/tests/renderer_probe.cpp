// Started by renderer_test once per GSK_RENDERER setting, as the choice is made once a
// process: starts as the program does, shows the kiosk's window with a page, and prints what
// the toolkit drew it with and whether the page shows through that renderer.
#include <gtk/gtk.h>
#include <gtkmm/init.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/renderer_choice.h"
#include "tests/support/temp_dir.h"
#include "window/main_window.h"
#include "window/tests/picture_check.h"
#include "window/tests/test_support.h"
#include "window/web_browser.h"

namespace {

// Whether the widget, drawn by the window's own renderer, holds both dark and light pixels:
// the page's text on its background, not an empty view.
bool DrawsText(GtkWidget* widget, GskRenderer* renderer) {
  const int width = gtk_widget_get_width(widget), height = gtk_widget_get_height(widget);
  if (width <= 0 || height <= 0) return false;
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  g_object_unref(paintable);
  if (!node) return false;
  const graphene_rect_t viewport =
      GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
  gsk_render_node_unref(node);
  return corvent::testing::ShowsTextOnBackground(texture, "renderer");
}

}  // namespace

int main() {
  if (!gtk_init_check()) {
    std::fprintf(stderr, "no display: run under tests/with-xvfb\n");
    return 2;
  }
  Gtk::init_gtkmm_internals();
  corvent::app::ChooseRendererBeforeFirstWindow();

  corvent::testing::RecordingHttpServer home;
  corvent::testing::PtyPair pty;
  corvent::testing::TempDir dir;
  corvent::app::WindowDescription description;
  description.home_url = home.url("/resv_statuses/check_resv");
  description.serial_device = pty.slave_path();
  description.device_address = "127.0.0.1";
  description.http_port = 0;
  description.settings_path = dir.path() + "/Corvent.ini";

  bool drawn = false;
  const char* renderer_name = "none";
  {
    corvent::app::TfrmCorvent window(description);
    window.ShowKiosk();
    corvent::testing::RunUntil([&] { return window.get_mapped(); });
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window.gobj()));
    if (renderer) {
      renderer_name = G_OBJECT_TYPE_NAME(renderer);
      GtkWidget* view = corvent::app::TfrmCorventTestPeer(window).WebBrowser1()->widget().gobj();
      corvent::testing::RunUntil(
          [&] { return home.count() > 0 && !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view)); });
      // Looked at now and then, not on every turn: drawing the view takes the main thread.
      for (int i = 0; i < 20 && !drawn; ++i) {
        corvent::testing::RunFor(std::chrono::milliseconds(500));
        drawn = DrawsText(view, renderer);
      }
    }
    std::printf("renderer=%s\n", renderer_name);
  }
  const char* variable = g_getenv("GSK_RENDERER");
  const auto shown = [](const char* name) {
    const char* value = g_getenv(name);
    return value ? value : "(unset)";
  };
  std::printf(
      "GSK_RENDERER=%s\npage=%s\nWEBKIT_DISABLE_COMPOSITING_MODE=%s\n"
      "WEBKIT_DISABLE_DMABUF_RENDERER=%s\nWEBKIT_WEB_RENDER_DEVICE_FILE=%s\n",
      variable ? variable : "(unset)", drawn ? "drawn" : "blank",
      shown("WEBKIT_DISABLE_COMPOSITING_MODE"), shown("WEBKIT_DISABLE_DMABUF_RENDERER"),
      shown("WEBKIT_WEB_RENDER_DEVICE_FILE"));
  return 0;
}
