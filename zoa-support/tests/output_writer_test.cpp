// The output writer and whole-file reading, on real files: as root where a case needs another
// user's file, and as an unprivileged user in a child process where it needs the permission checks.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "zoa/support/error.h"
#include "zoa/support/file.h"

namespace zoa {
namespace {

namespace fs = std::filesystem;

class OutputWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zoa-output-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t entries() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(OutputWriter, CreatesAndReplacesRegularFilesWithoutLeftovers) {
  auto path = dir_ / "out.bin";
  ASSERT_TRUE(write_output(path, std::string_view("first")));
  EXPECT_EQ(read(path), "first");
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(write_output(path, std::string_view("second, longer")));
  EXPECT_EQ(read(path), "second, longer");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputWriter, WritesThroughSymbolicLinkInPlace) {
  auto target = dir_ / "target";
  auto link = dir_ / "link";
  ASSERT_TRUE(write_output(target, std::string_view("old")));
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_output(link, std::string_view("new")));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "new");
}

TEST_F(OutputWriter, WritesAFileWithOtherHardLinksInPlace) {
  auto path = dir_ / "out";
  auto other = dir_ / "other name";
  ASSERT_TRUE(write_output(path, std::string_view("old")));
  fs::create_hard_link(path, other);
  ASSERT_TRUE(write_output(path, std::string_view("new")));
  EXPECT_EQ(read(other), "new");
  EXPECT_EQ(fs::hard_link_count(path), 2u);
  EXPECT_EQ(entries(), 2u);
}

TEST_F(OutputWriter, FailureLeavesNothingBehind) {
  auto missing_dir = dir_ / "no" / "such" / "out";
  auto result = write_output(missing_dir, std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ENOENT);
  EXPECT_EQ(entries(), 0u);
  // A directory in the way fails and stays a directory.
  fs::create_directory(dir_ / "d");
  EXPECT_FALSE(write_output(dir_ / "d", std::string_view("x")));
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
}

TEST_F(OutputWriter, NewFileTakesTheUmask) {
  mode_t old_mask = ::umask(027);
  auto written = write_output(dir_ / "new", std::string_view("x"));
  ::umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(dir_ / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(OutputWriter, WriteFailingHalfwayKeepsTheOldFileAndNoTemporary) {
  auto path = dir_ / "out";
  ASSERT_TRUE(write_output(path, std::string_view("old")));
  // A file size limit makes the write fail part of the way through, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = write_output(path, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, saved_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EFBIG);
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputWriter, NameThatFillsADirectoryEntry) {
  // 255 bytes is the longest name a directory entry holds; the temporary beside it must still fit.
  auto path = dir_ / std::string(255, 'n');
  ASSERT_TRUE(write_output(path, std::string_view("long")));
  EXPECT_EQ(read(path), "long");
  ASSERT_TRUE(write_output(path, std::string_view("longer")));
  EXPECT_EQ(read(path), "longer");
  EXPECT_EQ(entries(), 1u);
}

// Runs `body` as a user without privileges: in a child process that, when this one is root, drops
// to the unprivileged user and group 65534 first. Returns the body's exit status, or nothing when the
// child could not drop its privileges.
std::optional<int> run_unprivileged(const std::function<int()>& body) {
  constexpr int kCannotDrop = 255;
  pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(kCannotDrop);
    }
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) == kCannotDrop) return std::nullopt;
  return WEXITSTATUS(status);
}

// The writer has the outcome of create/truncate: it refuses what that refuses, with its error, and
// writes in place what only that can write. Files and directories belong to the test's user; the
// writer runs as another, unprivileged one (or as the same user without privileges).
TEST_F(OutputWriter, PermissionsDecideAsCreateTruncateWould) {
  struct Case {
    const char* what;
    mode_t directory_mode;
    std::optional<mode_t> file_mode;  // nothing: no file there yet
    int error;                        // 0: written
  } cases[] = {
      // A rename would replace a file that may not be written.
      {"read-only file, writable directory", 0777, 0444, EACCES},
      // A rename needs the directory; create/truncate only the file.
      {"writable file, read-only directory", 0555, 0666, 0},
      {"no file, read-only directory", 0555, std::nullopt, EACCES},
      // Replaced by a rename, the file would change owner (where the writer is another user).
      {"another user's writable file, writable directory", 0777, 0666, 0},
      {"writable file, sticky writable directory", 01777, 0666, 0},
  };
  ::chmod(dir_.c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto directory = dir_ / "d";
    fs::create_directory(directory);
    auto path = directory / "out";
    if (c.file_mode) {
      ASSERT_TRUE(write_output(path, std::string_view("old")));
      ASSERT_EQ(::chmod(path.c_str(), *c.file_mode), 0);
    }
    ASSERT_EQ(::chmod(directory.c_str(), c.directory_mode), 0);
    auto status = run_unprivileged([&] {
      auto written = write_output(path, std::string_view("new"));
      return written ? 0 : written.error().code;
    });
    ::chmod(directory.c_str(), 0755);
    if (!status) GTEST_SKIP() << "cannot run without privileges";
    EXPECT_EQ(*status, c.error);
    std::vector<fs::path> left{fs::directory_iterator(directory), fs::directory_iterator()};
    if (c.file_mode) {
      EXPECT_EQ(read(path), c.error ? "old" : "new");
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, *c.file_mode);
      EXPECT_EQ(left, std::vector<fs::path>{path});
    } else {
      EXPECT_TRUE(left.empty());
    }
    fs::remove_all(directory);
  }
}

// Root replacing a user's file: the new file is still the user's, with its group and permissions.
TEST_F(OutputWriter, ReplacementKeepsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file owned by another user";
  auto path = dir_ / "out";
  ASSERT_TRUE(write_output(path, std::string_view("old")));
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(write_output(path, std::string_view("new")));
  EXPECT_EQ(read(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(OutputWriter, DeviceFile) {
  EXPECT_TRUE(write_output("/dev/null", std::string_view("discarded")));
}

TEST_F(OutputWriter, ReadFile) {
  auto path = dir_ / "in";
  std::string content(200000, 'z');
  ASSERT_TRUE(write_output(path, content));
  auto bytes = read_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
  // Beyond the limit, from the file's size or while reading a stream that never ends.
  auto large = read_file(path, content.size() - 1);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, EFBIG);
  EXPECT_TRUE(read_file(path, content.size()));
  auto endless = read_file("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().text(), "File too large (os error 27)");
  auto missing = read_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace zoa
