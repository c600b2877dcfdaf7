// The metrics file: replaced whole, readable by another user, its failures said once, and a
// change of state written without waiting for the next refresh.
#include "service/metrics_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/main_loop.h"
#include "tests/support/process_output.h"
#include "tests/support/temp_dir.h"

namespace corvent::app {
namespace {

using namespace std::chrono_literals;
using testing::RunUntil;

// A file that does not exist reads as an empty string, so a caller can poll before the first
// write.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls every 5 ms for up to 20 s. The condition is asked once more at the end, so one that comes
// true during the last sleep still counts.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done();
}

bool WaitFor(const MetricsFileWriter& writer, std::uint64_t written) {
  return Eventually([&] { return writer.written() >= written; });
}

TEST(MetricsFileWriter, ReplacesTheFileWholeAndLeavesNothingBeside) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() + "/corvent.prom";
  // Under this mask a file created with 0644 ends up 0600; the writer's fchmod is what the mode
  // check below depends on.
  const mode_t old_mask = ::umask(077);  // node exporter's user must read it all the same
  {
    // The inner scope joins the writer thread before the process-wide umask is put back and the
    // directory is counted.
    MetricsFileWriter writer(file);
    writer.Put("a 1\n");
    // Waited for before the next Put, which could otherwise replace this text while it waits and
    // leave written() at 1.
    ASSERT_TRUE(WaitFor(writer, 1));
    writer.Put(std::string(100000, 'x'));
    ASSERT_TRUE(WaitFor(writer, 2));
    EXPECT_FALSE(writer.failing());
  }
  ::umask(old_mask);
  EXPECT_EQ(Read(file), std::string(100000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";
}

TEST(MetricsFileWriter, SaysOnceThatItFailsAndOnceThatItWorksAgain) {
  testing::TempDir dir;
  // The folder is not created yet, so each attempt fails when it opens the temporary file.
  const std::filesystem::path folder = dir.path() + "/metrics";
  const std::filesystem::path file = folder / "corvent.prom";
  testing::CapturedStderr err("metrics", true);
  MetricsFileWriter writer(file);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    writer.Put("a " + std::to_string(i) + "\n");
    // Waiting for each attempt keeps the three texts from merging into fewer writes. failing() is
    // set under the same lock as attempts(), so it can be checked straight after.
    ASSERT_TRUE(Eventually([&] { return writer.attempts() == i; }));
    EXPECT_TRUE(writer.failing());
  }
  EXPECT_EQ(err.Count("corvent: metrics: cannot write " + file.string() +
                      ": No such file or directory\n"),
            1u)
      << err.Text();
  EXPECT_FALSE(std::filesystem::exists(file));

  std::filesystem::create_directory(folder);
  writer.Put("a 9\n");
  ASSERT_TRUE(WaitFor(writer, 1));
  // A second success in a row must add no further "written again" line; the counts below check
  // that.
  writer.Put("a 10\n");
  ASSERT_TRUE(WaitFor(writer, 2));
  EXPECT_EQ(Read(file), "a 10\n");
  EXPECT_EQ(err.Count("corvent: metrics: " + file.string() + " written again"), 1u) << err.Text();
  EXPECT_EQ(err.Count("corvent: metrics: cannot write"), 1u) << err.Text();
}

TEST(MetricsFile, WritesAtOnceAndAChangeOfStateWithinTheNextLook) {
  testing::InitGlib();
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() + "/corvent.prom";
  kiosk::KioskMetrics now;
  now.line_up = true;
  // The sample reads now by reference, and the looks run on the main loop of this same thread, so
  // changing it below needs no lock.
  MetricsFile metrics(file, [&now] { return now; });
  ASSERT_TRUE(RunUntil([&] { return metrics.writer().written() >= 1; }));
  // The leading line break ties the match to the start of a line, so a comment line naming the
  // metric does not match.
  EXPECT_NE(Read(file).find("\ncorvent_dispenser_line_up 1\n"), std::string::npos);

  // Only the state differs from the last put, so a look sooner than kRefresh can write it only
  // through StateChanged.
  now.line_up = false;
  ASSERT_TRUE(RunUntil(
      [&] { return Read(file).find("\ncorvent_dispenser_line_up 0\n") != std::string::npos; }));
}

}  // namespace
}  // namespace corvent::app
