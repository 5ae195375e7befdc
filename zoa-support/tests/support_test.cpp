#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "zoa/support/checked.h"
#include "zoa/support/digest.h"
#include "zoa/support/error.h"
#include "zoa/support/file.h"

namespace zoa {
namespace {

namespace fs = std::filesystem;

TEST(Checked, Arithmetic) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(checked_add<std::uint32_t>(kMax - 1, 1), kMax);
  EXPECT_EQ(checked_add<std::uint32_t>(kMax, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(1, 2), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32), std::nullopt);
  EXPECT_EQ(checked_align_up<std::uint32_t>(0x11, 16), 0x20u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(0x20, 16), 0x20u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(kMax - 15, 16), kMax - 15);  // already aligned
  EXPECT_EQ(checked_align_up<std::uint32_t>(kMax - 14, 16), std::nullopt);  // would wrap to 0
  EXPECT_EQ(checked_align_up<std::uint32_t>(7, 0), 7u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(13, 12), 24u);  // not a power of two
  EXPECT_EQ(checked_align_up<std::uint32_t>(kMax - 3, 12), kMax - 3);  // 4294967292 = 12 * 357913941
  EXPECT_EQ(checked_align_up<std::uint32_t>(kMax - 2, 12), std::nullopt);
  EXPECT_EQ((checked_cast<std::uint16_t>(65536u)), std::nullopt);
  EXPECT_EQ((checked_cast<std::uint16_t>(65535u)), 65535u);
  EXPECT_EQ((checked_cast<std::uint32_t>(-1)), std::nullopt);
}

TEST(Digest, KnownVectorsOneShotAndIncremental) {
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(to_hex(sha256(bytes)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view(""));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish(), sha256(bytes));
  // A finished hasher starts over.
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.finish(), sha256(bytes));
}

TEST(SystemErrorText, DescriptionAndNumber) {
  EXPECT_EQ(SystemError{2}.text(), "No such file or directory (os error 2)");
}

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

// One rule for text from inputs on a terminal, in the error report and in text log lines alike.
TEST(TerminalText, ControlCharactersEscaped) {
  struct Case {
    const char* what;
    std::string in, escaped, quoted;
  } cases[] = {
      {"plain UTF-8", "caf\xC3\xA9", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"escape sequence and DEL", "a\x1b[31mb\x7f", "a\\u{1b}[31mb\\u{7f}", "\"a\\u{1b}[31mb\\u{7f}\""},
      {"named escapes", std::string("\n\r\t\0", 4), "\\n\\r\\t\\0", "\"\\n\\r\\t\\0\""},
      // U+0080, U+0085 and U+009F are C1 controls; U+00A0 is the first character after them.
      {"C1 controls", "\xC2\x80x\xC2\x85y\xC2\x9F\xC2\xA0", "\\u{80}x\\u{85}y\\u{9f}\xC2\xA0",
       "\"\\u{80}x\\u{85}y\\u{9f}\xC2\xA0\""},
      {"not UTF-8", "p\xFFq\xC2", "p\xEF\xBF\xBDq\xEF\xBF\xBD", "\"p\xEF\xBF\xBDq\xEF\xBF\xBD\""},
      // Quotes and backslashes are escaped only inside quotes, where they would end or start one.
      {"quote and backslash", "a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escape_controls(c.in), c.escaped);
    EXPECT_EQ(quote_text(c.in), c.quoted);
  }
}

TEST(Utf8, LossyReplacement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong lead and a stray continuation
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace zoa
