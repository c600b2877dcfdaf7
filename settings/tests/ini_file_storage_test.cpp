/*
 * Runs the settings storage against real files in a fresh temporary folder for each test. Most
 * tests prepare a file, load it and let the storage go out of scope, because the destructor does
 * the write-back; they then compare bytes, mode, owner and folder entries. Cases that depend on
 * the process or its user run a separate probe program, as another user where permission bits
 * matter. Those last ones need root and are skipped otherwise.
 */
#include "settings/ini_file_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/failure.h"

namespace corvent::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;  // the files hold zero bytes

// Used as user and group id alike; what matters is that it is neither root nor the owner of files
// the test creates.
constexpr uid_t kNobody = 65534;

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed assertion here leaves only this helper; the calling test is marked as failed but goes
// on.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.flush()) << path;
}

// Uses lstat, so a symbolic link is examined itself and not the file it points to.
struct stat StatusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The mask drops the file type bits that st_mode also carries, leaving a value that compares
// directly with 0640 and the like.
mode_t ModeOf(const fs::path& path) { return StatusOf(path).st_mode & 07777; }

std::vector<std::string> EntriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory is listed in no particular order, so the names are sorted to compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The write-back happens in the destructor at the closing brace; its failures are reported there
// and do not reach the caller.
void LoadAndShutDown(const fs::path& path) {
  IniFileStorage storage(path);
  storage.Load();
}

// Mixes all three line ends, a stray line before the first section, comments, bytes that are not
// ASCII, a repeated section and text after a zero byte. " [Not a section]" starts with a blank and
// so stays an entry of the section above it.
const std::string kMessyFile =
    "; settings\r\nstray=1\n\n[Main]\r\nKey=Value\rOther = spaced \r\n;comment\n\n"
    "[\xA4\xA4\xA4\xE5]\n\xFF\xFE=\x80\r\n [Not a section]\n[Main]\nKey=Second\n\0[Lost]\nGone=1\n"s;
const std::string kMessyFileNormalised =
    "[Main]\r\nKey=Value\r\nOther = spaced \r\n\r\n"
    "[\xA4\xA4\xA4\xE5]\r\n\xFF\xFE=\x80\r\n [Not a section]\r\n\r\n[Main]\r\nKey=Second\r\n\r\n";

class IniFileStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "corvent-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Resolves links in the temporary path, so that paths the program reports in their real form
    // compare equal to those built here.
    root_ = fs::canonical(pattern);
    folder_ = root_ / "app";
    fs::create_directory(folder_);
    // The settings file gets a folder of its own below the root. Probe output goes into the root,
    // so a listing of this folder shows only what the storage left behind.
    path_ = folder_ / "Corvent.ini";
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so a failed clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  struct ProbeRun {
    int exit_code = -1;
    std::string out;
    std::string err;
  };

  // A copy under the temporary root, so that another user can execute it.
  fs::path InstallProbe() {
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    const fs::path probe = bin / "probe";
    if (!fs::exists(probe)) fs::copy_file(CORVENT_SETTINGS_PROBE, probe);
    // mkdtemp creates the folder for its owner alone; another user must be able to pass through it
    // to reach the probe and the settings file.
    fs::permissions(root_, fs::perms(0755));
    fs::permissions(probe, fs::perms(0755));
    return probe;
  }

  // `prefix` is put straight before the probe's path, so it must be empty or end with a blank, as
  // SwitchToNobody's result does. The shell opens the output files before the switch of user, so
  // the other user needs no rights to them. An exit code of -1 means the command did not end
  // normally.
  ProbeRun RunProbe(const std::string& prefix, const std::string& arguments) {
    const fs::path probe = InstallProbe();
    const fs::path out = root_ / "probe.out";
    const fs::path err = root_ / "probe.err";
    const std::string command =
        prefix + probe.string() + " " + arguments + " >" + out.string() + " 2>" + err.string();
    const int status = std::system(command.c_str());
    ProbeRun run;
    if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    run.out = ReadBytes(out);
    run.err = ReadBytes(err);
    return run;
  }

  static std::string SwitchToNobody() {
    for (const char* tool : {"/usr/bin/setpriv", "/bin/setpriv"}) {
      if (::access(tool, X_OK) == 0) {
        return std::string(tool) + " --reuid=" + std::to_string(kNobody) +
               " --regid=" + std::to_string(kNobody) + " --clear-groups ";
      }
    }
    return "";
  }

  // As root, permission bits do not stop reading or writing; these cases need another user.
  bool SkipUnlessNobodyAvailable() {
    // Only root may take on another user's id, and without setpriv there is no means to do it.
    if (::geteuid() != 0 || SwitchToNobody().empty()) return true;
    return false;
  }

  fs::path root_;
  fs::path folder_;
  fs::path path_;
};

TEST_F(IniFileStorageTest, NoFileGivesAZeroByteFileWithTheUsualMode) {
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With the
  // common 022 the expected mode is 0666 less 022, that is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  {
    IniFileStorage storage(path_);
    storage.Load();
    EXPECT_TRUE(storage.document().empty());
    EXPECT_FALSE(storage.read_only());
    EXPECT_FALSE(fs::exists(path_)) << "nothing is written before shutdown";
  }
  ASSERT_TRUE(fs::is_regular_file(path_));
  EXPECT_EQ(fs::file_size(path_), 0u);
  EXPECT_EQ(ModeOf(path_), 0666 & ~mask);
  EXPECT_EQ(EntriesOf(folder_), std::vector<std::string>{"Corvent.ini"});
}

TEST_F(IniFileStorageTest, FileComesBackNormalisedWithItsModeAndOwner) {
  WriteBytes(path_, kMessyFile);
  fs::permissions(path_, fs::perms(0640));
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // The replacement file is created by root, so its owner would change to root if the write-back
    // did not hand it back.
    ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
  }

  {
    IniFileStorage storage(path_);
    storage.Load();
    ASSERT_EQ(storage.document().size(), 3u);
    EXPECT_EQ(storage.document()[2].lines, std::vector<std::string>{"Key=Second"});
  }

  EXPECT_EQ(ReadBytes(path_), kMessyFileNormalised);
  EXPECT_EQ(ModeOf(path_), 0640u);
  if (as_root) {
    EXPECT_EQ(StatusOf(path_).st_uid, kNobody);
  }
  EXPECT_EQ(EntriesOf(folder_), std::vector<std::string>{"Corvent.ini"}) << "temporary file left";
}

TEST_F(IniFileStorageTest, FileWithoutWriteBitsIsReadOnlyAndKept) {
  struct Case {
    mode_t mode;
    bool read_only;
  };
  // Any one write bit makes the file writable, whoever it is for: 0420 has only the group's and
  // 0402 only that of others, yet both are rewritten. The rule reads the mode, not what the
  // current user may do.
  for (const Case c : {Case{0444, true}, Case{0400, true}, Case{0404, true}, Case{0420, false},
                       Case{0402, false}, Case{0644, false}}) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode);
    // The previous round may have left a file without write bits, which an ordinary user could not
    // open for writing again.
    fs::remove(path_);
    WriteBytes(path_, kMessyFile);
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    {
      IniFileStorage storage(path_);
      storage.Load();
      EXPECT_EQ(storage.read_only(), c.read_only);
    }
    EXPECT_EQ(ReadBytes(path_), c.read_only ? kMessyFile : kMessyFileNormalised);
    EXPECT_EQ(ModeOf(path_), c.mode);
  }
}

TEST_F(IniFileStorageTest, ContentLoadedAtStartIsWhatShutdownWrites) {
  WriteBytes(path_, "[a]\nk=1\n");
  {
    IniFileStorage storage(path_);
    storage.Load();
    // Changed between load and shutdown. The storage does not look at the content again, so the
    // change is overwritten with what was loaded.
    WriteBytes(path_, "[changed]\nby=another program\n");
  }
  EXPECT_EQ(ReadBytes(path_), "[a]\r\nk=1\r\n\r\n");

  fs::remove(path_);
  {
    IniFileStorage storage(path_);
    storage.Load();
    // The same holds for a file that did not exist at load: the empty document is written over it,
    // which leaves zero bytes.
    WriteBytes(path_, "[created]\nafter=start\n");
  }
  EXPECT_EQ(ReadBytes(path_), "");
}

TEST_F(IniFileStorageTest, PathThatIsNotAReadableFileStopsStartUpWithoutBlocking) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"folder", [&] { fs::create_directory(path_); }},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    // remove_all because the first case leaves a folder behind.
    fs::remove_all(path_);
    make();
    const auto type_before = fs::symlink_status(path_).type();
    {
      IniFileStorage storage(path_);
      try {
        storage.Load();
        ADD_FAILURE() << "Load did not fail";
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.class_name(), "EFileOpenError");
        EXPECT_STREQ(failure.what(), ("Cannot open file " + path_.string()).c_str());
      }
    }
    // The destructor has run by now. A failed Load leaves the storage not loaded, so it must not
    // have replaced the folder or the FIFO.
    EXPECT_EQ(fs::symlink_status(path_).type(), type_before)
        << "shutdown wrote after a failed Load";
    EXPECT_EQ(EntriesOf(folder_), std::vector<std::string>{"Corvent.ini"});
  }
}

TEST_F(IniFileStorageTest, StartUpFailureEndsTheProcessWithCodeOne) {
  fs::create_directory(path_);
  const ProbeRun run = RunProbe("", "load " + path_.string());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "EFileOpenError: Cannot open file " + path_.string() + "\n");
}

TEST_F(IniFileStorageTest, SymbolicLinkKeepsPointingAtTheUpdatedFile) {
  WriteBytes(folder_ / "real.ini", kMessyFile);
  fs::permissions(folder_ / "real.ini", fs::perms(0600));
  // The link's target is relative and counts from the link's own folder, not the current one. The
  // write-back has to resolve it the same way to find real.ini.
  fs::create_symlink("real.ini", path_);
  LoadAndShutDown(path_);
  EXPECT_TRUE(fs::is_symlink(path_));
  // A rename onto the link would have put a regular file in its place and left real.ini with the
  // old content.
  EXPECT_EQ(ReadBytes(folder_ / "real.ini"), kMessyFileNormalised);
  EXPECT_EQ(ModeOf(folder_ / "real.ini"), 0600u);
  EXPECT_EQ(EntriesOf(folder_), (std::vector<std::string>{"Corvent.ini", "real.ini"}));
}

TEST_F(IniFileStorageTest, DefaultPathFollowsTheExecutableNotTheCurrentFolder) {
  const fs::path links = root_ / "links";
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(links);
  fs::create_directories(elsewhere);
  const fs::path probe = InstallProbe();
  // The program is started through this link and from a third folder, so three folders could be
  // taken for its own. Only the one with the real file, bin, is right.
  fs::create_symlink(fs::relative(probe, links), links / "corvent");
  const std::string command = "cd " + elsewhere.string() + " && " + (links / "corvent").string() +
                              " path >" + (root_ / "path.out").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadBytes(root_ / "path.out"), (probe.parent_path() / "Corvent.ini").string() + "\n");
}

// A write that runs past the file-size limit fails like a full disk: the process is forked
// so the limit stays with it.
TEST_F(IniFileStorageTest, FailedWriteBackLeavesTheOldFileWhole) {
  // This style only forks, so the child works on the same temporary folder that is examined
  // afterwards. The other style starts the test again from the top, with a folder of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  std::string old_content = "[s]\n";
  for (int i = 0; i < 2000; ++i) old_content += "key" + std::to_string(i) + "=value\n";
  WriteBytes(path_, old_content);

  const auto shut_down_past_the_limit = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is the size of the old file, and the normalised text is longer: 2001 lines gain a
    // CR each and the closing empty line adds two bytes, 2003 in all. With the signal ignored, the
    // write past the limit returns an error instead of ending the process.
    const rlimit limit{old_content.size(), old_content.size()};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(2);
    LoadAndShutDown(path_);
    std::exit(0);
  };
  // Exit code 0 is expected because the destructor reports the failure as a line on standard error
  // and does not let it out.
  EXPECT_EXIT(shut_down_past_the_limit(), testing::ExitedWithCode(0),
              "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} corvent: settings write-back "
              "failed: cannot write .*File too large");

  EXPECT_EQ(ReadBytes(path_), old_content);
  EXPECT_EQ(EntriesOf(folder_), std::vector<std::string>{"Corvent.ini"}) << "temporary file left";
}

TEST_F(IniFileStorageTest, UnreadableFileStopsStartUpForAnOrdinaryUser) {
  if (SkipUnlessNobodyAvailable()) GTEST_SKIP() << "needs root and setpriv";
  WriteBytes(path_, kMessyFile);
  fs::permissions(path_, fs::perms(0600));
  // The other user may create files in this folder, so an unchanged file shows that the failed
  // Load held back the write, not the folder's permissions.
  fs::permissions(folder_, fs::perms(0777));

  const ProbeRun run = RunProbe(SwitchToNobody(), "load " + path_.string());
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "EFileOpenError: Cannot open file " + path_.string() + "\n");
  EXPECT_EQ(ReadBytes(path_), kMessyFile);
  EXPECT_EQ(EntriesOf(folder_), std::vector<std::string>{"Corvent.ini"});
}

TEST_F(IniFileStorageTest, ReadOnlyFileInAWritableFolderIsNotReplaced) {
  if (SkipUnlessNobodyAvailable()) GTEST_SKIP() << "needs root and setpriv";
  WriteBytes(path_, kMessyFile);
  // The folder's owner may rename a new file over a read-only one, since that needs rights to the
  // folder only. What protects the file here is the storage's own read-only rule.
  ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
  fs::permissions(path_, fs::perms(0444));

  const ProbeRun run = RunProbe(SwitchToNobody(), "load " + path_.string());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "sections=3 read_only=1\n");
  EXPECT_EQ(ReadBytes(path_), kMessyFile);
  EXPECT_EQ(ModeOf(path_), 0444u);
}

TEST_F(IniFileStorageTest, FolderRefusingNewFilesFallsBackToWritingInPlace) {
  if (SkipUnlessNobodyAvailable()) GTEST_SKIP() << "needs root and setpriv";
  WriteBytes(path_, kMessyFile);
  ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
  fs::permissions(path_, fs::perms(0644));
  // The folder belongs to root and 0755 gives others no right to create files, so making the
  // temporary file fails with EACCES. The file itself belongs to the other user, who can still
  // write into it.
  fs::permissions(folder_, fs::perms(0755));
  const ino_t inode = StatusOf(path_).st_ino;

  const ProbeRun run = RunProbe(SwitchToNobody(), "load " + path_.string());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadBytes(path_), kMessyFileNormalised);
  // The same inode proves that the content was written into the old file; a rename would have
  // brought in a new one.
  EXPECT_EQ(StatusOf(path_).st_ino, inode);
  EXPECT_EQ(ModeOf(path_), 0644u);
}

}  // namespace
}  // namespace corvent::settings
