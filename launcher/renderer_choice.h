// Which renderer the toolkit draws the windows with. On a machine without a graphics driver
// its OpenGL renderer runs on a software rasterizer: it redraws the whole window on threads
// that the main thread waits for, where the cairo renderer costs less a frame and brings a
// new log row to the screen within the frame. On real graphics hardware OpenGL stays.
// Decision note. Problem: the OpenGL renderer on a software rasterizer redraws the whole window
// each frame on two threads. Figure: the log benchmark's process 41 s of CPU before, 7 s after;
// byte to drawn row p99 35 to 59 ms before, 17 to 22 ms after; 72 MiB less resident. Remove
// it when the toolkit's OpenGL renderer on a software rasterizer measures within 10 % of cairo.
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
//
// Decision note for the engine's part. Problem: composited on the software rasterizer, the web
// process runs its layers through OpenGL emulated on the CPU. Figure (under cage, beside Cog,
// bench/README.md): the kiosk tree's CPU to first paint 1.71 -> 1.17 s, its PSS 285 -> 210 MiB.
// Remove it when the engine composites on a software rasterizer within 10 % of painting without
// compositing.
void ChooseRendererBeforeFirstWindow();

}  // namespace corvent::app
