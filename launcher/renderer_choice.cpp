#include "launcher/renderer_choice.h"

#include <epoxy/gl.h>
#include <gdk/gdk.h>

#include <array>
#include <optional>
#include <string>

#include "common/ascii.h"

namespace corvent::app {
namespace {

// The name of the display's OpenGL renderer, or nothing when the display has no usable
// OpenGL (the toolkit then draws with cairo by itself).
std::optional<std::string> DisplayGlRenderer() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GError* error = nullptr;
  GdkGLContext* context = gdk_display_create_gl_context(display, &error);
  if (!context) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = text;
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  g_object_unref(context);
  return name;
}

}  // namespace

bool IsSoftwareRasterizer(std::string_view gl_renderer) {
  // Mesa's rasterizers name themselves so, also behind another driver ("zink (llvmpipe ...)").
  static constexpr std::array<std::string_view, 4> kNames = {"llvmpipe", "softpipe", "swrast",
                                                             "software rasterizer"};
  const std::string name = AsciiLowerCopy(gl_renderer);
  for (std::string_view software : kNames)
    if (name.find(software) != std::string::npos) return true;
  return false;
}

void ChooseRendererBeforeFirstWindow() {
  const char* chosen = g_getenv("GSK_RENDERER");
  if (chosen && *chosen) return;
  try {
    const std::optional<std::string> gl_renderer = DisplayGlRenderer();
    if (gl_renderer && IsSoftwareRasterizer(*gl_renderer)) {
      g_setenv("GSK_RENDERER", "cairo", TRUE);
      g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    }
  } catch (...) {
    // Any doubt leaves the toolkit its own choice.
  }
}

}  // namespace corvent::app
