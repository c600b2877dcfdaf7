#include "launcher/renderer_choice.h"

#include <epoxy/gl.h>
#include <gdk/gdk.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/ascii.h"

namespace corvent::app {
namespace {

// Named to the engine as the render device where there is none: a path that never exists.
constexpr char kNoRenderDevice[] = "/dev/dri/corvent-no-render-node";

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

bool SoftwareOnlyMachine(const char* always_software, const std::string& device_folder) {
  // Mesa's own reading of a true value.
  if (always_software) {
    const std::string value = AsciiLowerCopy(always_software);
    for (std::string_view yes : {"1", "y", "yes", "t", "true"})
      if (value == yes) return true;
  }
  namespace fs = std::filesystem;
  std::error_code error;
  if (fs::exists(fs::path(device_folder) / "nvidiactl", error)) return false;
  for (fs::directory_iterator it(fs::path(device_folder) / "dri", error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

void ChooseRendererBeforeFirstWindow() {
  const char* chosen = g_getenv("GSK_RENDERER");
  if (chosen && *chosen) return;
  try {
    if (SoftwareOnlyMachine(g_getenv("LIBGL_ALWAYS_SOFTWARE"), "/dev")) {
      g_setenv("GSK_RENDERER", "cairo", TRUE);
      g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
      // Otherwise the engine opens OpenGL in this process when it starts its web process,
      // only to look for a device to share pages through, and the software rasterizer stays
      // mapped, with its threads, for the whole run. Told there is none, it looks no further.
      if (!g_getenv("WEBKIT_WEB_RENDER_DEVICE_FILE")) {
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
        g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", kNoRenderDevice, TRUE);
      }
      return;
    }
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
