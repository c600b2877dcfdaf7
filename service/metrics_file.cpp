/*
 * Passes metrics from the main loop to a thread that replaces one file with each new text. A timer
 * samples the metrics, and a text is handed over when the watched state changed or kRefresh has
 * gone by. The writer keeps at most one waiting text; its mutex guards that text, the stop flag
 * and the counters, and is not held during disk work. Each write goes to a temporary file, which
 * takes the final name only once it is complete.
 */
#include "service/metrics_file.h"

#include <fcntl.h>
#include <glibmm/main.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/time_stamp.h"
#include "common/unique_fd.h"

namespace corvent::app {

// Run() uses the mutex, the condition variable and the flags as soon as the thread starts. thread_
// must therefore stay the last member declared, so that the others are built before it.
MetricsFileWriter::MetricsFileWriter(std::filesystem::path path)
    : path_(std::move(path)),
      // node exporter reads only names ending in .prom, so it never sees a half-written file.
      temporary_(path_.string() + ".tmp"),
      thread_([this] { Run(); }) {}

MetricsFileWriter::~MetricsFileWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void MetricsFileWriter::Put(std::string text) {
  {
    const std::lock_guard lock(mutex_);
    pending_ = std::move(text);
  }
  wake_.notify_one();
}

std::uint64_t MetricsFileWriter::attempts() const {
  const std::lock_guard lock(mutex_);
  return attempts_;
}

std::uint64_t MetricsFileWriter::written() const {
  const std::lock_guard lock(mutex_);
  return written_;
}

bool MetricsFileWriter::failing() const {
  const std::lock_guard lock(mutex_);
  return failing_;
}

void MetricsFileWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || pending_; });
    // Tested before pending_, so a text still waiting at shutdown is dropped instead of holding up
    // the join.
    if (stopping_) return;
    const std::string text = std::move(*pending_);
    // Moving the string out leaves the optional engaged; without the reset the wait would return
    // at once with a moved-from text.
    pending_.reset();
    const bool was_failing = failing_;
    lock.unlock();
    std::string error;
    const bool ok = Write(text, error);
    // Once when it starts failing and once when it works again: it is tried every 10 s.
    if (!ok && !was_failing) {
      WriteJournalLine("metrics: cannot write " + path_.string() + ": " + error);
    } else if (ok && was_failing) {
      WriteJournalLine("metrics: " + path_.string() + " written again");
    }
    lock.lock();
    // Set together under one lock, so whoever sees attempts_ rise also sees the result of that
    // attempt.
    failing_ = !ok;
    ++attempts_;
    if (ok) ++written_;
  }
}

bool MetricsFileWriter::Write(const std::string& text, std::string& error) const {
  auto fail = [&error](const char* step) {
    error = std::string(step) + ": " + std::strerror(errno);
    return false;
  };
  UniqueFd fd(
      ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    error = std::strerror(errno);
    return false;
  }
  // Readable by node exporter's own user, whatever the kiosk's umask.
  if (::fchmod(fd.get(), 0644) != 0) return fail("chmod");
  // write() may take only part: if 65536 of 100000 bytes go out, the next round sends the other
  // 34464.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ::unlink(temporary_.c_str());
      return fail("write");
    }
    at += static_cast<std::size_t>(n);
  }
  // No fsync: the file is rewritten every few seconds, and after a crash a stale or empty one
  // is only replaced sooner.
  if (fd.Close() != 0) {
    ::unlink(temporary_.c_str());
    return fail("close");
  }
  // The temporary is in the same directory, so the rename swaps the name in one step: a reader
  // opens the old file or the new one.
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temporary_.c_str());
    errno = rename_error;
    return fail("rename");
  }
  return true;
}

MetricsFile::MetricsFile(std::filesystem::path path, Sample sample)
    : sample_(std::move(sample)), writer_(std::move(path)) {
  Look();
  timer_ = Glib::signal_timeout().connect(
      [this] {
        Look();
        return true;
      },
      static_cast<unsigned>(std::chrono::milliseconds(kLook).count()));
}

MetricsFile::~MetricsFile() { timer_.disconnect(); }

void MetricsFile::Look() {
  kiosk::KioskMetrics now = sample_();
  const auto at = std::chrono::steady_clock::now();
  // With an unchanged state, a look 9 s after the last put returns here and one at 10 s puts
  // again. The first look has no last_put_ and so always puts.
  if (last_put_ && !kiosk::StateChanged(*last_put_, now) && at - last_put_at_ < kRefresh) return;
  writer_.Put(kiosk::PrometheusText(now));
  last_put_ = std::move(now);
  last_put_at_ = at;
}

}  // namespace corvent::app
