// The toolkit's renderer as the program chooses it, under the test's Xvfb, whose OpenGL is
// Mesa's software rasterizer: one child process a case, as the toolkit reads its setting once.
#include <glib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher/renderer_choice.h"

namespace corvent::app {
namespace {

// Checks the renderer choice in two ways: one test passes driver names straight to
// IsSoftwareRasterizer, while the others go through RunProbe, which spawns the probe, waits for it
// to exit and cuts its printed key=value lines into this struct. The environment is edited as a
// copy, so no case leaks its settings into the next or into the test process. A key the probe did
// not print arrives as "(missing)", which fails the comparison that expects a real value.
struct ProbeOutput {
  std::string renderer;
  std::string variable;
  std::string page;
  std::string compositing;  // WEBKIT_DISABLE_COMPOSITING_MODE as the probe saw it at the end
};

// Runs the probe with GSK_RENDERER set to `value`, or unset.
ProbeOutput RunProbe(const std::optional<std::string>& value) {
  char** env = g_get_environ();
  env = value ? g_environ_setenv(env, "GSK_RENDERER", value->c_str(), TRUE)
              : g_environ_unsetenv(env, "GSK_RENDERER");
  // Drops a value inherited from the shell that runs the tests, so that whatever the probe reports
  // was set inside the probe itself.
  env = g_environ_unsetenv(env, "WEBKIT_DISABLE_COMPOSITING_MODE");
  char* argv[] = {const_cast<char*>(CORVENT_RENDERER_PROBE), nullptr};
  char* out = nullptr;
  int status = 0;
  GError* error = nullptr;
  // The child's stderr is not captured, so its messages appear among the test's own output. If the
  // spawn fails, out stays null and every field reads "(missing)".
  const bool ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                nullptr, &status, &error);
  g_strfreev(env);
  EXPECT_TRUE(ran) << (error ? error->message : "");
  g_clear_error(&error);
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  ProbeOutput result;
  const std::string text = out ? out : "";
  g_free(out);
  auto field = [&](const std::string& key) {
    const auto at = text.find(key + "=");
    if (at == std::string::npos) return std::string("(missing)");
    const auto start = at + key.size() + 1;
    // For "page=drawn" and a newline, start lies five characters past the match and the cut gives
    // "drawn". Without a newline the count is huge and substr stops at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
  };
  return {field("renderer"), field("GSK_RENDERER"), field("page"),
          field("WEBKIT_DISABLE_COMPOSITING_MODE")};
}

TEST(RendererChoiceTest, NamesSoftwareRasterizers) {
  // The zink entry shows that case must not matter. The AMD entry shows that LLVM in the name is
  // not enough, as hardware drivers mention it too.
  const struct {
    const char* gl_renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Mesa X11 swrast", true},
      {"Software Rasterizer", true},
      {"zink (LLVMPIPE (LLVM 15.0.6, 256 bits))", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-9-amd64)", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsSoftwareRasterizer(c.gl_renderer), c.software) << c.gl_renderer;
}

TEST(RendererChoiceTest, SoftwareOpenGlDrawsWithCairoAndThePageShows) {
  for (const std::optional<std::string>& unset : {std::optional<std::string>{}, {""}}) {
    const ProbeOutput probe = RunProbe(unset);
    EXPECT_EQ(probe.renderer, "GskCairoRenderer") << "GSK_RENDERER " << unset.value_or("unset");
    // RunProbe did not pass "cairo", so reading it back shows that the probe wrote the variable in
    // its own environment.
    EXPECT_EQ(probe.variable, "cairo");
    EXPECT_EQ(probe.page, "drawn");
    EXPECT_EQ(probe.compositing, "1") << "the engine paints without compositing too";
  }
}

TEST(RendererChoiceTest, TheDeployersChoiceStands) {
  const ProbeOutput gl = RunProbe("gl");
  EXPECT_EQ(gl.renderer, "GskGLRenderer");
  EXPECT_EQ(gl.variable, "gl");
  EXPECT_EQ(gl.page, "drawn");
  EXPECT_EQ(gl.compositing, "(unset)");

  const ProbeOutput cairo = RunProbe("cairo");
  EXPECT_EQ(cairo.renderer, "GskCairoRenderer");
  EXPECT_EQ(cairo.variable, "cairo");
}

}  // namespace
}  // namespace corvent::app
