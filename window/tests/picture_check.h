// Whether a picture of the screen shows something to read, for window tests that look at what
// was drawn.
#pragma once

#include <gdk/gdk.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace corvent::testing {

// Whether the picture holds both dark and light pixels: text on a background, not a blank
// view. Kept as <name>.png in CORVENT_TEST_SCREENSHOTS if that is set. Takes the texture.
inline bool ShowsTextOnBackground(GdkTexture* texture, const std::string& name) {
  if (!texture) return false;
  if (const char* folder = std::getenv("CORVENT_TEST_SCREENSHOTS"))
    gdk_texture_save_to_png(texture, (std::string(folder) + "/" + name + ".png").c_str());
  const int width = gdk_texture_get_width(texture), height = gdk_texture_get_height(texture);
  std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4);
  gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
  g_object_unref(texture);
  bool dark = false, light = false;
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const int level = pixels[i] + pixels[i + 1] + pixels[i + 2];
    dark = dark || level < 200;
    light = light || level > 600;
  }
  return dark && light;
}

}  // namespace corvent::testing
