// The toolkit's renderer as the program chooses it, under the test's Xvfb, whose OpenGL is
// Mesa's software rasterizer: one child process a case, as the toolkit reads its setting once.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "launcher/renderer_choice.h"
#include "tests/support/temp_dir.h"

namespace corvent::app {
namespace {

// Each field holds the text after the matching "=" in the probe's output. The probe writes
// "(unset)" for a variable absent from its environment, while "(missing)" comes from RunProbe when
// the line was never printed.
struct ProbeOutput {
  std::string renderer;
  std::string variable;
  std::string page;
  std::string compositing;  // WEBKIT_DISABLE_COMPOSITING_MODE as the probe saw it at the end
  std::string dmabuf;       // WEBKIT_DISABLE_DMABUF_RENDERER
  std::string device;       // WEBKIT_WEB_RENDER_DEVICE_FILE
};

// Runs the probe with GSK_RENDERER set to `value`, or unset.
ProbeOutput RunProbe(const std::optional<std::string>& value) {
  // A copy of the environment, so the test process keeps its own. The set and unset calls take the
  // array over and may return another, hence the reassignment each time.
  char** env = g_get_environ();
  env = value ? g_environ_setenv(env, "GSK_RENDERER", value->c_str(), TRUE)
              : g_environ_unsetenv(env, "GSK_RENDERER");
  // Cleared so that a value seen at the end can only have been set inside the probe, not inherited
  // from whoever runs the tests.
  for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER",
                           "WEBKIT_WEB_RENDER_DEVICE_FILE"})
    env = g_environ_unsetenv(env, name);
  char* argv[] = {const_cast<char*>(CORVENT_RENDERER_PROBE), nullptr};
  char* out = nullptr;
  int status = 0;
  GError* error = nullptr;
  // Waits for the probe to exit. Only standard output is captured; its error output goes where the
  // test's own does, so a complaint about the display stays visible.
  const bool ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                nullptr, &status, &error);
  g_strfreev(env);
  EXPECT_TRUE(ran) << (error ? error->message : "");
  g_clear_error(&error);
  // Fails on a non-zero exit too, such as the 2 the probe returns without a display.
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
  ProbeOutput result;
  const std::string text = out ? out : "";
  g_free(out);
  // Takes the text from behind "key=" up to the line end. The search is case-sensitive, so
  // "renderer" does not match inside "GSK_RENDERER=".
  auto field = [&](const std::string& key) {
    const auto at = text.find(key + "=");
    if (at == std::string::npos) return std::string("(missing)");
    const auto start = at + key.size() + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  // Filled by position: the order here must follow the fields of ProbeOutput.
  return {field("renderer"),
          field("GSK_RENDERER"),
          field("page"),
          field("WEBKIT_DISABLE_COMPOSITING_MODE"),
          field("WEBKIT_DISABLE_DMABUF_RENDERER"),
          field("WEBKIT_WEB_RENDER_DEVICE_FILE")};
}

TEST(RendererChoiceTest, NamesSoftwareRasterizers) {
  // The name may stand anywhere and in any case, as in the zink row. "LLVM" alone is not enough:
  // the Radeon row mentions it and still counts as hardware.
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

TEST(RendererChoiceTest, KnowsASoftwareOnlyMachineWithoutOpeningOpenGl) {
  // A true value of the variable decides before the devices are looked at, so "1" wins over
  // renderD128. Any other value only leaves the decision to the devices: "0" with renderD128 gives
  // false, "false" with no device gives true.
  const struct {
    const char* always_software;
    const char* device;  // made under the scratch /dev, or none
    bool software_only;
  } cases[] = {
      {nullptr, nullptr, true},
      {nullptr, "dri/card0", true},  // a display controller that cannot render
      {nullptr, "dri/renderD128", false},
      {nullptr, "nvidiactl", false},
      {"1", "dri/renderD128", true},
      {"TRUE", "dri/renderD128", true},
      {"yes", "nvidiactl", true},
      {"0", "dri/renderD128", false},
      {"", "dri/renderD128", false},
      {"false", nullptr, true},
  };
  for (const auto& c : cases) {
    corvent::testing::TempDir dev;
    if (c.device) {
      const std::filesystem::path device = std::filesystem::path(dev.path()) / c.device;
      std::filesystem::create_directories(device.parent_path());
      // An empty ordinary file will do, as only names are looked at.
      std::ofstream{device};
    }
    EXPECT_EQ(SoftwareOnlyMachine(c.always_software, dev.path()), c.software_only)
        << (c.always_software ? c.always_software : "(unset)") << ", "
        << (c.device ? c.device : "no device");
  }
  // A folder that cannot be listed counts as one without devices.
  EXPECT_TRUE(SoftwareOnlyMachine(nullptr, "/nonexistent-dev-folder"));
}

TEST(RendererChoiceTest, SoftwareOpenGlDrawsWithCairoAndThePageShows) {
  for (const std::optional<std::string>& unset : {std::optional<std::string>{}, {""}}) {
    const ProbeOutput probe = RunProbe(unset);
    // The type of the renderer the window really got; the variable checked next shows only what
    // was asked for.
    EXPECT_EQ(probe.renderer, "GskCairoRenderer") << "GSK_RENDERER " << unset.value_or("unset");
    EXPECT_EQ(probe.variable, "cairo");
    EXPECT_EQ(probe.page, "drawn");
    EXPECT_EQ(probe.compositing, "1") << "the engine paints without compositing too";
    // The test's display has no render node: the engine is told so and still draws the page.
    EXPECT_EQ(probe.dmabuf, "1");
    EXPECT_NE(probe.device, "(unset)");
    // The engine must find nothing at the path it was given.
    EXPECT_FALSE(std::filesystem::exists(probe.device)) << probe.device;
  }
}

TEST(RendererChoiceTest, TheDeployersChoiceStands) {
  // A renderer already chosen makes the choice return at once, so the engine's three variables,
  // cleared by RunProbe, must still be unset at the end.
  const ProbeOutput gl = RunProbe("gl");
  EXPECT_EQ(gl.renderer, "GskGLRenderer");
  EXPECT_EQ(gl.variable, "gl");
  EXPECT_EQ(gl.page, "drawn");
  EXPECT_EQ(gl.compositing, "(unset)");
  EXPECT_EQ(gl.dmabuf, "(unset)");
  EXPECT_EQ(gl.device, "(unset)");

  const ProbeOutput cairo = RunProbe("cairo");
  EXPECT_EQ(cairo.renderer, "GskCairoRenderer");
  EXPECT_EQ(cairo.variable, "cairo");
}

}  // namespace
}  // namespace corvent::app
