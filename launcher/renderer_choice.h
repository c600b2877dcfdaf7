// Which renderer the toolkit draws the windows with. On a machine without a graphics driver
// its OpenGL renderer runs on a software rasterizer: it redraws the whole window on threads
// that the main thread waits for, where the cairo renderer costs less a frame and brings a
// new log row to the screen within the frame. On real graphics hardware OpenGL stays.
// Tuning: see bench/README.md, "Cairo renderer on a software rasterizer".
#pragma once

#include <string_view>

namespace corvent::app {

// Whether an OpenGL renderer's name (GL_RENDERER) is that of a software rasterizer.
bool IsSoftwareRasterizer(std::string_view gl_renderer);

// Call with the display open and before the process's first window is realized: the toolkit
// reads GSK_RENDERER once, for its first renderer. Unless the deployer set GSK_RENDERER, sets
// it to "cairo" when the display's OpenGL is a software rasterizer, and then has the browser
// engine paint its pages without accelerated compositing too (WEBKIT_DISABLE_COMPOSITING_MODE,
// unless the deployer set it), before the engine starts. Never fails: whatever goes wrong
// leaves the toolkit's and the engine's own choice.
// Tuning: see bench/README.md, "Engine without compositing".
void ChooseRendererBeforeFirstWindow();

}  // namespace corvent::app
