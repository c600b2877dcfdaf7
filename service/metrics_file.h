// The kiosk's metrics file for node exporter's textfile collector: replaced whole (written
// beside it, then renamed) every kRefresh, and within about a second of a change that alerts
// watch.
//
// Threading: the looks run on the main thread, from a timer on the default main context; the
// file is written on a thread of its own, so a slow disk never holds up the window. Only the
// newest text waits for it: a text not yet written is replaced by a newer one.
#pragma once

#include <sigc++/connection.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kiosk/kiosk_metrics.h"

namespace corvent::app {

// Writes texts to one file, each time beside it first and then renamed over it, on a thread of
// its own. A failure goes to standard error once, as does the first write that works again:
//   YYYY-MM-DD HH:MM:SS corvent: metrics: cannot write <path>: <error>
//   YYYY-MM-DD HH:MM:SS corvent: metrics: <path> written again
class MetricsFileWriter {
 public:
  explicit MetricsFileWriter(std::filesystem::path path);
  ~MetricsFileWriter();  // waits for a write under way, drops one still waiting
  MetricsFileWriter(const MetricsFileWriter&) = delete;
  MetricsFileWriter& operator=(const MetricsFileWriter&) = delete;

  // Returns at once.
  void Put(std::string text);
  // For tests: writes tried and done so far, and whether the last one failed.
  std::uint64_t attempts() const;
  std::uint64_t written() const;
  bool failing() const;

 private:
  void Run();
  bool Write(const std::string& text, std::string& error) const;

  const std::filesystem::path path_;
  const std::filesystem::path temporary_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> pending_;
  bool stopping_ = false;
  std::uint64_t attempts_ = 0;
  std::uint64_t written_ = 0;
  bool failing_ = false;
  std::thread thread_;
};

class MetricsFile {
 public:
  static constexpr std::chrono::seconds kLook{1};
  static constexpr std::chrono::seconds kRefresh{10};
  using Sample = std::function<kiosk::KioskMetrics()>;

  // Takes the first sample and writes it at once.
  MetricsFile(std::filesystem::path path, Sample sample);
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  const MetricsFileWriter& writer() const { return writer_; }

 private:
  void Look();

  Sample sample_;
  MetricsFileWriter writer_;
  std::optional<kiosk::KioskMetrics> last_put_;
  std::chrono::steady_clock::time_point last_put_at_;
  sigc::connection timer_;
};

}  // namespace corvent::app
