/*
 * Runs the serial channel on a pseudo-terminal: the test plays the dispenser at one end while the
 * channel opens the other by its path. Device bytes reach the handler through the GLib main loop,
 * so a test that writes to the terminal must then run the loop before it looks at the result.
 * Faults that a pseudo-terminal cannot easily produce are injected through a hook that is asked at
 * a line step and returns an errno, or 0 to let the step go on. Locks, exclusive mode and messages
 * on standard error are checked from outside the channel.
 */
#include "dispenser/serial_channel.h"

#include <fcntl.h>
#include <glibmm/exceptionhandler.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstring>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>

#include "common/failure.h"
#include "dispenser/frames.h"
#include "dispenser/link_buffers.h"
#include "dispenser/tests/test_support.h"

namespace corvent::dispenser {
namespace {

using test_support::Bytes;
using test_support::PtyPair;
using test_support::RunUntil;

constexpr const char* kNoSuchPort = "ie_BadId - Specified comport doesn't exist";
constexpr const char* kAlreadyOpen = "ie_Open - device already open";

// Gives the failure's text, or a marker that matches no failure text when the open succeeds. After
// "(opened)" the channel is left open.
std::string OpenFailure(SerialChannel& channel) {
  try {
    channel.SetOpen(true);
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "(opened)";
}

// Takes every event's bytes the way the kiosk's handler does, keeping the counts.
struct Receiver {
  // The handler keeps a pointer to this Receiver, so the loop must not deliver events once the
  // Receiver is gone. The count is noted first, then the bytes are logged, then during_event runs;
  // inside the first event during_event therefore sees counts.size() == 1 and the lines already
  // added.
  explicit Receiver(DispenserChannel& channel) {
    channel.SetOnTriggerAvail([this](DispenserChannel& cp, std::uint16_t count) {
      counts.push_back(count);
      LogReceivedBatch(cp, count, [this](const std::string& line) { lines.push_back(line); });
      if (during_event) during_event();
    });
  }
  std::vector<std::uint16_t> counts;
  std::vector<std::string> lines;
  std::function<void()> during_event;
};

class SerialChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::InitGlib();
    channel_.SetOpen(true);
    ASSERT_TRUE(channel_.Open());
  }

  // Declared before the channel because the channel's initializer needs the path; destruction runs
  // in reverse, so the channel goes before the terminal does.
  PtyPair pty_;
  SerialChannel channel_{pty_.slave_path()};
};

// Four frames of two bytes make the eight read back. The room card command is sent twice to show
// that equal frames are not merged.
TEST_F(SerialChannelTest, FramesGoOnTheLineWholeAndInOrder) {
  for (const std::uint8_t command :
       {kStartupCommand, kPollCommand, kRoomCardCommand, kRoomCardCommand}) {
    SendDispenserCommand(0, &channel_, nullptr, command);
  }
  EXPECT_EQ(pty_.Read(8), (Bytes{0x01, 0x40, 0x01, 0x37, 0x01, 0x42, 0x01, 0x42}));
}

// The settings belong to the terminal, not to one descriptor, so they can be read through the
// test's own. Bytes must pass unaltered: ICRNL would turn 0x0D into 0x0A, ISTRIP would clear the
// top bit, and ICANON would hold input back until a line end.
TEST_F(SerialChannelTest, SetsTheLineRawAt9600WithoutFlowControl) {
  termios tio{};
  ASSERT_EQ(::tcgetattr(pty_.slave(), &tio), 0);
  EXPECT_EQ(::cfgetispeed(&tio), B9600);
  EXPECT_EQ(::cfgetospeed(&tio), B9600);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST_F(SerialChannelTest, DeviceBytesBecomeOneLogLinePerByteInOrder) {
  Receiver receiver(channel_);
  pty_.Write({0x06, 0x15, 0x23});
  ASSERT_TRUE(RunUntil([&] { return receiver.lines.size() >= 3; }));
  EXPECT_EQ(receiver.lines, (std::vector<std::string>{"06", "15", "23"}));
  // How the three bytes are split into events depends on timing: {3} and {1, 2} are both right.
  // What is fixed is that no event is empty and that the counts add up to 3.
  for (const auto count : receiver.counts) EXPECT_GE(count, 1);
  EXPECT_EQ(std::accumulate(receiver.counts.begin(), receiver.counts.end(), 0), 3);
}

// A main thread that always has work (a stream of queued requests) must still take device
// bytes: a source at the default priority is ready on every turn here.
TEST_F(SerialChannelTest, DeviceBytesArriveWhileTheMainLoopIsNeverIdle) {
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  const UniqueFd wake_read(wake[0]);
  const UniqueFd wake_write(wake[1]);
  // This byte is never read, so the pipe stays readable and its source is ready again on the next
  // turn.
  ASSERT_EQ(::write(wake_write.get(), "x", 1), 1);
  int busy_turns = 0;
  sigc::connection busy = Glib::signal_io().connect(
      [&](Glib::IOCondition) {
        ++busy_turns;
        return true;
      },
      wake_read.get(), Glib::IOCondition::IO_IN);

  Receiver receiver(channel_);
  pty_.Write({0x06, 0x15});
  const bool arrived = RunUntil([&] { return receiver.lines.size() >= 2; });
  // Disconnected before the assertion, which may leave the test at once; the source refers to
  // local variables and must not outlive them.
  busy.disconnect();
  ASSERT_TRUE(arrived) << "after " << busy_turns << " busy turns";
  EXPECT_EQ(receiver.lines, (std::vector<std::string>{"06", "15"}));
}

TEST_F(SerialChannelTest, BytesArrivingDuringAHandlerComeInALaterEvent) {
  Receiver receiver(channel_);
  bool checked_inside = false;
  // Acts in the first event alone; the later event calls it too and must not write again. A failed
  // ASSERT leaves just this lambda, so checked_inside tells the test body whether it ran to the
  // end.
  receiver.during_event = [&] {
    if (receiver.counts.size() != 1) return;
    pty_.Write({0xAA, 0xBB});
    // Once the bytes have reached the driver and its queue is empty again, the channel holds
    // them; the loop runs on (as in an error box) and no second event may start inside this one.
    pollfd arrived{pty_.slave(), POLLIN, 0};
    // An empty queue also looks like "not arrived yet", so arrival is awaited first; without that,
    // the FIONREAD wait below could end before the bytes were there.
    ASSERT_EQ(::poll(&arrived, 1, static_cast<int>(test_support::kPatience.count())), 1);
    ASSERT_TRUE(RunUntil([&] {
      int waiting = -1;
      ::ioctl(pty_.slave(), FIONREAD, &waiting);
      return waiting == 0;
    }));
    test_support::RunPending();
    EXPECT_EQ(receiver.counts.size(), 1u);
    checked_inside = true;
  };
  pty_.Write({0x41});
  ASSERT_TRUE(RunUntil([&] { return receiver.lines.size() >= 3; }));
  EXPECT_TRUE(checked_inside);
  EXPECT_EQ(receiver.lines, (std::vector<std::string>{"41", "AA", "BB"}));
  // 0x41 came alone. 0xAA and 0xBB were both held while its handler ran, so they come together in
  // one event of two.
  EXPECT_EQ(receiver.counts, (std::vector<std::uint16_t>{1, 2}));
}

// The clock a stuck handler's patience is counted on, stepped by the test.
std::chrono::steady_clock::time_point fake_now = std::chrono::steady_clock::now();
std::chrono::steady_clock::time_point FakeNow() { return fake_now; }

// The handler is kept busy by running the loop inside itself. The channel measures the patience on
// FakeNow, which stands still unless the test moves it, so the test need not last three real
// seconds.
TEST(SerialChannelPatience, GoesOnWithoutAHandlerStuckLongerThanThreeSeconds) {
  test_support::InitGlib();
  PtyPair pty;
  SerialChannel channel(pty.slave_path(), {}, &FakeNow);
  channel.SetOpen(true);
  Receiver receiver(channel);
  bool early = false;
  receiver.during_event = [&] {
    if (receiver.counts.size() != 1) return;
    pty.Write({0x42});
    // Several looks at the line pass, but not the patience: the next event waits.
    test_support::RunFor(std::chrono::milliseconds(200));
    early = receiver.counts.size() != 1;
    // One millisecond beyond the patience. The second event now runs nested inside the first
    // handler, where during_event returns at once because counts already holds two entries.
    fake_now += ReceiveBuffer::kHandlerPatience + std::chrono::milliseconds(1);
    EXPECT_TRUE(RunUntil([&] { return receiver.counts.size() == 2; }, test_support::kPatience));
  };
  pty.Write({0x41});
  ASSERT_TRUE(RunUntil([&] { return receiver.lines.size() >= 2; }));
  EXPECT_FALSE(early);
  EXPECT_EQ(receiver.lines, (std::vector<std::string>{"41", "42"}));
}

TEST_F(SerialChannelTest, AFailingHandlerReachesTheApplicationAndEventsGoOn) {
  corvent::testing::ApplicationFailures failures;
  const std::vector<std::string>& reported = failures.texts;
  Receiver receiver(channel_);
  receiver.during_event = [&] {
    // The batch's single byte has already been taken by the log, so this call finds nothing and
    // throws out of the handler. The second event, with two counts noted, does not repeat it.
    if (receiver.counts.size() == 1) channel_.GetByte();  // one more than count
  };
  pty_.Write({0x41});
  ASSERT_TRUE(RunUntil([&] { return !reported.empty(); }));
  EXPECT_EQ(reported, (std::vector<std::string>{"Buffer is empty"}));

  pty_.Write({0x42});
  EXPECT_TRUE(RunUntil([&] { return receiver.lines.size() >= 2; }));
  EXPECT_EQ(receiver.lines, (std::vector<std::string>{"41", "42"}));
}

// A handler may close the window and with it the channel whose event it handles.
TEST(SerialChannelLife, AHandlerMayDestroyItsChannel) {
  test_support::InitGlib();
  PtyPair pty;
  auto channel = std::make_unique<SerialChannel>(pty.slave_path());
  channel->SetOpen(true);
  ASSERT_TRUE(channel->Open());
  int events = 0;
  // Two bytes are written but one is taken, so the channel is destroyed with input possibly still
  // pending. After the reset neither cp nor the channel may be touched, and the handler does
  // nothing more.
  channel->SetOnTriggerAvail([&](DispenserChannel& cp, std::uint16_t) {
    ++events;
    cp.GetByte();
    channel.reset();
  });
  pty.Write({0x41, 0x42});
  ASSERT_TRUE(RunUntil([&] { return channel == nullptr; }));
  // Written after the channel is gone; running the loop for a while shows that no leftover source
  // calls the handler again.
  pty.Write({0x43});
  test_support::RunFor(std::chrono::milliseconds(200));
  EXPECT_EQ(events, 1);
}

// A block is taken whole or not at all. One byte over kOutSize is refused, and the next bytes on
// the line are those of the following frame, not 0x55. Exactly kOutSize bytes still fit.
TEST_F(SerialChannelTest, RefusesABlockLargerThanTheTransmitBufferWhole) {
  const Bytes too_big(TransmitBuffer::kOutSize + 1, 0x55);
  try {
    channel_.PutBytes(too_big);
    FAIL() << "expected a refusal";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "Output buffer too small for block");
  }
  SendDispenserCommand(0, &channel_, nullptr, kRoomCardCommand);
  EXPECT_EQ(pty_.Read(2), (Bytes{0x01, 0x42})) << "nothing of the refused block went out";

  const Bytes fits(TransmitBuffer::kOutSize, 0x66);
  channel_.PutBytes(fits);
  EXPECT_EQ(pty_.Read(fits.size()), fits);
}

TEST_F(SerialChannelTest, GetByteWithNothingReceivedFails) {
  try {
    channel_.GetByte();
    FAIL() << "expected a failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "Buffer is empty");
  }
}

TEST_F(SerialChannelTest, ClosingReleasesTheDeviceAndDropsLaterCommands) {
  channel_.SetOpen(false);
  EXPECT_FALSE(channel_.Open());
  SendDispenserCommand(0, &channel_, nullptr, kPollCommand);  // dropped without a word

  // The first channel object still exists, so this open succeeds only if closing, not destruction,
  // gave up the device. The read then finds 0x42 and no trace of the poll frame that was dropped.
  SerialChannel next(pty_.slave_path());
  ASSERT_NO_THROW(next.SetOpen(true));
  SendDispenserCommand(0, &next, nullptr, kRoomCardCommand);
  EXPECT_EQ(pty_.Read(2), (Bytes{0x01, 0x42}));
}

TEST_F(SerialChannelTest, ASecondOpenerIsRefusedAndTheFirstKeepsTheLine) {
  SerialChannel second(pty_.slave_path());
  EXPECT_EQ(OpenFailure(second), kAlreadyOpen);
  EXPECT_FALSE(second.Open());

  // The refused attempt must not disturb the first opener, whose next frame still goes out.
  SendDispenserCommand(0, &channel_, nullptr, kPollCommand);
  EXPECT_EQ(pty_.Read(2), (Bytes{0x01, 0x37}));
}

// A child process takes the lock and holds it until the parent closes the release pipe. The ready
// pipe makes the parent wait until the lock is really held; without it the open could win the race
// and succeed.
TEST(SerialChannelOpen, ADeviceHeldByAnotherProgramIsRefused) {
  test_support::InitGlib();
  PtyPair pty;
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of the release pipe's write end, or its own read would never see the
  // end of the pipe. It leaves by _exit so that the test program's cleanup does not run a second
  // time in the child.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY);
    // The child reports 'n' if it could not open or lock the terminal, so a broken setup fails at
    // the check of ok rather than looking like a fault of the channel.
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    char ignored;
    while (::read(release[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  SerialChannel channel(pty.slave_path());
  EXPECT_EQ(OpenFailure(channel), kAlreadyOpen);
  EXPECT_FALSE(channel.Open());

  ::close(release[1]);
  ::close(ready[0]);
  // Waiting for the child to end makes sure that its descriptor is closed and its lock gone before
  // the second attempt.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(OpenFailure(channel), "(opened)") << "free again once the holder has gone";
}

TEST(SerialChannelOpen, FailuresGiveTheUserFacingMessageAndLeaveTheChannelClosed) {
  test_support::InitGlib();
  test_support::TempDir dir;
  const std::string regular_file = dir.path() + "/not-a-tty";
  std::ofstream(regular_file) << "x";
  // A missing node and a path that leads through a regular file both count as a port that does not
  // exist. A regular file and a directory do exist, so there the system's own text is shown.
  const struct {
    std::string path;
    std::string message;
    int error_number;
  } cases[] = {
      {dir.path() + "/ttyMISSING", kNoSuchPort, ENOENT},
      {regular_file + "/ttyS2", kNoSuchPort, ENOTDIR},
      {regular_file, std::strerror(ENOTTY), ENOTTY},
      {dir.path(), std::strerror(EISDIR), EISDIR},
  };
  for (const auto& c : cases) {
    SerialChannel channel(c.path);
    EXPECT_EQ(OpenFailure(channel), c.message) << c.path;
    // Opened a second time because OpenFailure returns just the text, while the error number has
    // to be read from the exception itself.
    try {
      channel.SetOpen(true);
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.error_number(), c.error_number)
          << "the system's reason stays beside the text";
    }
    EXPECT_FALSE(channel.Open()) << c.path;
    EXPECT_NO_THROW(SendDispenserCommand(0, &channel, nullptr, kStartupCommand)) << c.path;
  }
  // A failed open releases its lock: the file can be locked again at once.
  const UniqueFd fd(::open(regular_file.c_str(), O_RDWR));
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
}

// A port node with no UART behind it opens, and then one of the later steps fails with EIO
// (ENXIO or ENODEV from other drivers): the port does not exist, and nothing stays taken.
TEST(SerialChannelOpen, AnyStepFailingAsAbsentHardwareMeansThePortDoesNotExist) {
  test_support::InitGlib();
  PtyPair pty;
  // The steps of opening; kWrite is left out because it belongs to sending. Seven steps with four
  // errors each give 28 failed opens on the same terminal.
  const LineStep steps[] = {LineStep::kOpen,           LineStep::kLock,
                            LineStep::kExclusive,      LineStep::kGetAttributes,
                            LineStep::kModemLines,     LineStep::kSetAttributes,
                            LineStep::kCheckAttributes};
  for (const LineStep failing : steps) {
    for (const int error : {EIO, ENXIO, ENODEV, EACCES}) {
      // EACCES is the counterexample: the port is there but may not be used, so its own text must
      // survive instead of "doesn't exist".
      const std::string expected = error == EACCES ? std::strerror(EACCES) : kNoSuchPort;
      SerialChannel channel(pty.slave_path(),
                            [&](LineStep step) { return step == failing ? error : 0; });
      const auto where = ::testing::Message()
                         << "step " << static_cast<int>(failing) << ", " << std::strerror(error);
      EXPECT_EQ(OpenFailure(channel), expected) << where;
      EXPECT_FALSE(channel.Open()) << where;
      EXPECT_NO_THROW(SendDispenserCommand(0, &channel, nullptr, kStartupCommand)) << where;

      // Exclusive mode is a property of the terminal, so a flag left behind by the failed open
      // shows through the test's descriptor.
      int exclusive = -1;
      ASSERT_EQ(::ioctl(pty.slave(), TIOCGEXCL, &exclusive), 0);
      EXPECT_EQ(exclusive, 0) << "TIOCEXCL released; " << where;
      // A fresh open has a lock of its own, so flock would fail if the channel still held one. The
      // probe closes at the end of the round and does not block the next.
      const UniqueFd probe(::open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
      EXPECT_EQ(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << "lock released; " << where;
    }
  }
  // After the failed rounds the same terminal opens normally and carries a frame.
  SerialChannel healthy(pty.slave_path());
  EXPECT_EQ(OpenFailure(healthy), "(opened)");
  SendDispenserCommand(0, &healthy, nullptr, kStartupCommand);
  EXPECT_EQ(pty.Read(2), (Bytes{0x01, 0x40}));
}

// Lines on standard error, each checked against its pattern after a time stamp.
void ExpectStderrLines(const std::string& captured, const std::vector<std::string>& patterns) {
  std::vector<std::string> lines;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), patterns.size()) << captured;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(
        lines[i], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d corvent: )" + patterns[i])))
        << lines[i];
  }
}

std::string Escaped(const std::string& text) {
  // Puts a backslash before each character with a meaning in a regular expression: "a.b" becomes
  // "a\.b". In the replacement, $& stands for the matched character.
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST_F(SerialChannelTest, ALineThatHangsUpSaysSoOnceAndDropsWhatIsSent) {
  // With the other end closed the terminal is hung up, and writes to it fail with EIO.
  pty_.CloseMaster();
  ::testing::internal::CaptureStderr();
  // Far more than the transmit buffer holds: a dead line swallows them instead of refusing.
  for (int i = 0; i < 3000; ++i) {
    EXPECT_NO_THROW(SendDispenserCommand(0, &channel_, nullptr, kPollCommand));
    // The loop gets a turn at 0, 500 and so on up to 2500, so the line's failure is met both with
    // and without the loop running between frames.
    if (i % 500 == 0) test_support::RunPending();
  }
  EXPECT_NO_THROW(SendDispenserCommand(0, &channel_, nullptr, kRoomCardCommand));
  test_support::RunFor(std::chrono::milliseconds(200));
  ExpectStderrLines(::testing::internal::GetCapturedStderr(),
                    {"serial line " + Escaped(pty_.slave_path()) +
                     " failed: Input/output error; frames to it are dropped"});
  // Being open and being able to write are separate: a failed line stays open, and WritesWork
  // alone tells that frames are being lost.
  EXPECT_TRUE(channel_.Open()) << "nothing closes or reopens the channel";
  EXPECT_FALSE(channel_.WritesWork());
}

// Each block that asks hears once what became of it: written, or dropped with why.
TEST(SerialChannelWrite, ABlockHearsWhetherItReachedTheLineOrWasDropped) {
  test_support::InitGlib();
  PtyPair pty;
  int write_error = 0;  // what the driver says to a write: EAGAIN when full, EIO when dead
  SerialChannel channel(pty.slave_path(),
                        [&](LineStep step) { return step == LineStep::kWrite ? write_error : 0; });
  channel.SetOpen(true);
  std::vector<std::optional<std::string>> fates;
  const auto note = [&](const std::optional<std::string>& dropped) { fates.push_back(dropped); };

  // Told before PutBytesThen returns, without a turn of the loop; nullopt means written.
  channel.PutBytesThen(CommandFrame(kRoomCardCommand), note);
  ASSERT_EQ(fates.size(), 1u) << "written at once";
  EXPECT_EQ(fates[0], std::nullopt);

  // A full driver: the frame waits, and is told once the driver takes it.
  write_error = EAGAIN;
  channel.PutBytesThen(CommandFrame(kRoomCardCommand), note);
  test_support::RunFor(std::chrono::milliseconds(100));
  EXPECT_EQ(fates.size(), 1u) << "waiting is not written";
  write_error = 0;
  // No further block is sent here: the waiting frame goes out from the loop once the driver
  // accepts writes again.
  ASSERT_TRUE(RunUntil([&] { return fates.size() == 2; }));
  EXPECT_EQ(fates[1], std::nullopt);
  EXPECT_EQ(pty.Read(4), (Bytes{0x01, 0x42, 0x01, 0x42}));

  // Waiting when the channel closes: dropped.
  write_error = EAGAIN;
  // The frame is still waiting when the channel closes, and its callback hears of the drop before
  // SetOpen returns.
  channel.PutBytesThen(CommandFrame(kRoomCardCommand), note);
  channel.SetOpen(false);
  ASSERT_EQ(fates.size(), 3u);
  EXPECT_EQ(fates[2], std::optional<std::string>("the line was closed"));

  // On a dead line: dropped, with the line's error.
  channel.SetOpen(true);
  write_error = EIO;
  ::testing::internal::CaptureStderr();
  // The error is met within the call, so the fate is known at once. Standard error is captured
  // around it to keep the line's failure message out of the test output.
  channel.PutBytesThen(CommandFrame(kRoomCardCommand), note);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(fates.size(), 4u);
  EXPECT_EQ(fates[3], std::optional<std::string>("the line failed: Input/output error"));
}

TEST(SerialChannelWrite, SaysOnceWhenWritesFailAndOnceWhenTheyWorkAgain) {
  test_support::InitGlib();
  PtyPair pty;
  bool dead = false;
  SerialChannel channel(pty.slave_path(),
                        [&](LineStep step) { return step == LineStep::kWrite && dead ? EIO : 0; });
  channel.SetOpen(true);
  const std::string line = "serial line " + Escaped(pty.slave_path());

  ::testing::internal::CaptureStderr();
  SendDispenserCommand(0, &channel, nullptr, kStartupCommand);
  EXPECT_EQ(pty.Read(2), (Bytes{0x01, 0x40}));
  EXPECT_TRUE(channel.WritesWork());
  // Two rounds show that the message is tied to the change of state, not given once for the life
  // of the channel: failed, again, failed, again.
  for (int round = 0; round < 2; ++round) {
    dead = true;
    // Ten failing frames yield one message, since the line is already known to be dead after the
    // first.
    for (int i = 0; i < 10; ++i) SendDispenserCommand(0, &channel, nullptr, kPollCommand);
    test_support::RunPending();
    EXPECT_FALSE(channel.WritesWork());
    dead = false;
    for (int i = 0; i < 3; ++i) SendDispenserCommand(0, &channel, nullptr, kRoomCardCommand);
    EXPECT_TRUE(channel.WritesWork());
    // Three frames of two bytes. Had the poll frames been kept for later, 0x01 0x37 would come
    // first.
    EXPECT_EQ(pty.Read(6), (Bytes{0x01, 0x42, 0x01, 0x42, 0x01, 0x42}))
        << "the frames sent while the line was dead are gone";
  }
  const std::string failed = line + " failed: Input/output error; frames to it are dropped";
  const std::string again = line + " works again";
  // The list starts with a failure: the first successful write after opening is not announced as
  // "works again".
  ExpectStderrLines(::testing::internal::GetCapturedStderr(), {failed, again, failed, again});
}

}  // namespace
}  // namespace corvent::dispenser
