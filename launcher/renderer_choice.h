// Which renderer the toolkit draws the windows with. On a machine without a graphics driver
// its OpenGL renderer runs on a software rasterizer: it redraws the whole window on threads
// that the main thread waits for, where the cairo renderer costs less a frame and brings a
// new log row to the screen within the frame. On real graphics hardware OpenGL stays.
// Tuning: see bench/README.md, "Cairo renderer on a software rasterizer".
#pragma once

#include <string>
#include <string_view>

namespace corvent::app {

// Whether an OpenGL renderer's name (GL_RENDERER) is that of a software rasterizer.
bool IsSoftwareRasterizer(std::string_view gl_renderer);

// Whether OpenGL can only be a software rasterizer here, known without opening it: Mesa was
// told to render in software (LIBGL_ALWAYS_SOFTWARE, given as `always_software`, null when
// unset), or `device_folder` (/dev) holds no device a graphics driver could render with (no
// DRM render node, no NVIDIA control device).
bool SoftwareOnlyMachine(const char* always_software, const std::string& device_folder);

// Call with the display open and before the process's first window is realized: the toolkit
// reads GSK_RENDERER once, for its first renderer. Unless the deployer set GSK_RENDERER, sets
// it to "cairo" when the display's OpenGL is a software rasterizer, and then has the browser
// engine paint its pages without accelerated compositing too (WEBKIT_DISABLE_COMPOSITING_MODE,
// unless the deployer set it), before the engine starts. Where that is known without opening
// OpenGL (SoftwareOnlyMachine), OpenGL is never opened, and the engine is told that there is
// no graphics device to share its pages through either. Never fails: whatever goes wrong
// leaves the toolkit's and the engine's own choice.
// Tuning: see bench/README.md, "Engine without compositing".
// Tuning: see bench/README.md, "No OpenGL where only software renders".
void ChooseRendererBeforeFirstWindow();

}  // namespace corvent::app
