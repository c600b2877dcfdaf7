// Design sizes of the window, at 96 dpi, and their scaling to the screen's font resolution.
#pragma once

#include <cmath>

namespace corvent::app::layout {

inline constexpr int kPanelHeight = 59;
inline constexpr int kPanelBevel = 1;
inline constexpr int kLogWidth = 621;
inline constexpr int kHomeLeft = 232, kHomeTop = 18, kHomeWidth = 75, kHomeHeight = 25;
inline constexpr int kButton1Left = 24, kButton1Top = 18;
inline constexpr int kEdUrlLeft = 88, kEdUrlTop = 22, kEdUrlWidth = 121, kEdUrlHeight = 21;
inline constexpr int kRgKindWidth = 185;
inline constexpr int kLogRowHeight = 13;
inline constexpr int kNormalClientWidth = 1150, kNormalClientHeight = 515;
inline constexpr double kDesignDpi = 96.0;

// The text-height ratio: on this platform the font resolution against the design's 96 dpi.
inline double ScaleFactor(double font_dpi) { return font_dpi > 0 ? font_dpi / kDesignDpi : 1.0; }
inline int Scaled(int design_pixels, double factor) {
  return static_cast<int>(std::lround(design_pixels * factor));
}

}  // namespace corvent::app::layout
