// The output writer and whole-file reading, on real files: as root where a case needs another
// user's file, and as an unprivileged user in a child process where it needs the permission checks.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zoa/support/error.h"
#include "zoa/support/file.h"

namespace zoa {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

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
  std::size_t entries() { return entries(dir_); }
  std::size_t entries(const fs::path& directory) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
  }

  fs::path dir_;
};

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Every extended attribute of a file, by name.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
  std::map<std::string, std::string> attributes;
  std::string names(::listxattr(path.c_str(), nullptr, 0), '\0');
  names.resize(static_cast<std::size_t>(std::max<ssize_t>(::listxattr(path.c_str(), names.data(), names.size()), 0)));
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(static_cast<std::size_t>(::getxattr(path.c_str(), name.c_str(), nullptr, 0)), '\0');
    ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    attributes[name] = value;
  }
  return attributes;
}

// An ACL as the kernel stores it in system.posix_acl_access or system.posix_acl_default: a version,
// then (tag, permissions, id) entries in the order of their tags.
struct AclEntry {
  std::uint16_t tag, permissions;
  std::uint32_t id = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
};
std::string acl(std::initializer_list<AclEntry> entries) {
  std::string value;
  auto put = [&](auto field) { value.append(reinterpret_cast<const char*>(&field), sizeof field); };
  put(std::uint32_t{POSIX_ACL_XATTR_VERSION});
  for (const AclEntry& e : entries) {
    put(e.tag);
    put(e.permissions);
    put(e.id);
  }
  return value;
}

// Read for the owning group, read-write for another user: the group bits show the mask, read-write.
const std::string kNamedUserAcl = acl({{ACL_USER_OBJ, 6}, {ACL_USER, 6, kOtherUser}, {ACL_GROUP_OBJ, 4},
                                       {ACL_MASK, 6}, {ACL_OTHER, 4}});

bool set_attribute(const fs::path& path, const std::string& name, const std::string& value) {
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

constexpr int kCannotSetUp = 255;

// Runs `body` in a child process; the raw wait status.
int run_in_child(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

// The body's exit status, or nothing when the child could not set up what the case needs.
std::optional<int> exit_status(int status) {
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == kCannotSetUp) return std::nullopt;
  return WEXITSTATUS(status);
}

// Writes "new" to `path`: 0, or the error's number, as a child's exit status.
int write_new(const fs::path& path) {
  auto written = write_output(path, std::string_view("new"));
  return written ? 0 : written.error().code;
}

// Runs `body` as a user without privileges: in a child process that, when this one is root, drops
// to the unprivileged user and group 65534 first. Returns the body's exit status, or nothing when the
// child could not drop its privileges.
std::optional<int> run_unprivileged(const std::function<int()>& body) {
  return exit_status(run_in_child([&] {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(kOtherUser) != 0)) {
      return kCannotSetUp;
    }
    return body();
  }));
}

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

// A link that leads to a regular file counts as that file: it is replaced through a rename in its
// own directory (a new inode), and the link stays as it was. A link to nothing is written through,
// as create/truncate would, creating the file it names.
TEST_F(OutputWriter, SymbolicLinkLeadsToTheFileReplaced) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it leads to
    const char* file;                                        // the file the first link reaches
    bool file_exists;
  } cases[] = {
      {"link beside its file", {{"link", "out"}}, "out", true},
      {"link to a file in another directory", {{"link", "sub/out"}}, "sub/out", true},
      {"link to a link", {{"link", "sub/next"}, {"sub/next", "out"}}, "sub/out", true},
      {"link to nothing", {{"link", "sub/out"}}, "sub/out", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directory(dir_ / "sub");
    const auto file = dir_ / c.file;
    ino_t old_inode = 0;
    if (c.file_exists) {
      ASSERT_TRUE(write_output(file, std::string_view("old")));
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      old_inode = status_of(file).st_ino;
    }
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir_ / name);
    ASSERT_TRUE(write_output(dir_ / "link", std::string_view("new")));
    EXPECT_EQ(read(file), "new");
    if (c.file_exists) {
      EXPECT_NE(status_of(file).st_ino, old_inode);
      EXPECT_EQ(status_of(file).st_mode & 07777, 0640u);
    }
    for (const auto& [name, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir_ / name));
      EXPECT_EQ(fs::read_symlink(dir_ / name), target);
    }
    // Nothing else is left in either directory.
    EXPECT_EQ(entries() + entries(dir_ / "sub"), c.links.size() + 2);
    for (const auto& [name, target] : c.links) fs::remove(dir_ / name);
    fs::remove_all(dir_ / "sub");
    fs::remove(dir_ / "out");
  }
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

// A new file gets what create gives it: the umask applies, or in a directory with a default ACL the
// ACL does (the umask then does not). The file that open(2) creates beside it is the reference.
TEST_F(OutputWriter, NewFileTakesTheUmaskOrTheDefaultAcl) {
  struct Case {
    const char* what;
    mode_t umask;
    std::optional<std::string> default_acl;
    mode_t mode;
  } cases[] = {
      {"umask", 027, std::nullopt, 0640},
      // Read-write for another user: the mask, read-write, shows as the group bits.
      {"default ACL", 077,
       acl({{ACL_USER_OBJ, 6}, {ACL_USER, 6, kOtherUser}, {ACL_GROUP_OBJ, 4}, {ACL_MASK, 6}, {ACL_OTHER, 0}}),
       0660},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto directory = dir_ / "d";
    fs::create_directory(directory);
    if (c.default_acl) {
      ASSERT_TRUE(set_attribute(directory, "system.posix_acl_default", *c.default_acl));
    }
    mode_t old_mask = ::umask(c.umask);
    auto written = write_output(directory / "new", std::string_view("x"));
    int reference = ::open((directory / "created").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    ASSERT_GE(reference, 0);
    ::close(reference);
    EXPECT_EQ(status_of(directory / "new").st_mode & 07777, c.mode);
    EXPECT_EQ(status_of(directory / "new").st_mode, status_of(directory / "created").st_mode);
    EXPECT_EQ(attributes_of(directory / "new"), attributes_of(directory / "created"));
    fs::remove_all(directory);
  }
}

// A replaced file keeps every extended attribute, its ACL included, and no more: an ACL that the
// directory's default would give a new file does not widen who may use the old one.
TEST_F(OutputWriter, ReplacementKeepsEveryExtendedAttribute) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> attributes;
    std::optional<std::string> default_acl;
    bool only_root;  // attributes that only root may set
  } cases[] = {
      {"ACL and a user attribute", {{"system.posix_acl_access", kNamedUserAcl}, {"user.origin", "tests"}},
       std::nullopt, false},
      {"trusted and security attributes", {{"trusted.origin", "a"}, {"security.origin", "b"}}, std::nullopt, true},
      {"no ACL, in a directory with a default ACL", {}, kNamedUserAcl, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.only_root && ::geteuid() != 0) continue;
    const auto directory = dir_ / "d";
    fs::create_directory(directory);
    const auto path = directory / "out";
    ASSERT_TRUE(write_output(path, std::string_view("old")));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    for (const auto& [name, value] : c.attributes) ASSERT_TRUE(set_attribute(path, name, value)) << name;
    if (c.default_acl) {
      ASSERT_TRUE(set_attribute(directory, "system.posix_acl_default", *c.default_acl));
    }
    const struct stat old = status_of(path);
    const auto old_attributes = attributes_of(path);

    ASSERT_TRUE(write_output(path, std::string_view("new")));
    EXPECT_EQ(read(path), "new");
    const struct stat now = status_of(path);
    EXPECT_NE(now.st_ino, old.st_ino);  // replaced through a rename
    EXPECT_EQ(now.st_mode, old.st_mode);
    EXPECT_EQ(attributes_of(path), old_attributes);
    EXPECT_EQ(entries(directory), 1u);
    fs::remove_all(directory);
  }
}

TEST_F(OutputWriter, WriteFailingHalfwayKeepsTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    const char* path;
  } cases[] = {
      {"the file's own path", "out"},
      // Written in place, the file would be cut short.
      {"a symbolic link to the file", "link"},
  };
  ASSERT_TRUE(write_output(dir_ / "out", std::string_view("old")));
  fs::create_symlink("out", dir_ / "link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file size limit makes the write fail part of the way through, as a full disk would.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = write_output(dir_ / c.path, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EFBIG);
    EXPECT_EQ(read(dir_ / "out"), "old");
    EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
    EXPECT_EQ(entries(), 2u);
  }
}

// The signal that a test raises once the temporary file exists.
volatile std::sig_atomic_t interrupt_to_raise = 0;
void raise_interrupt(int) { ::raise(interrupt_to_raise); }

// An interrupt while the content is written removes the temporary file and ends the process as the
// signal would; the old file stays. The write runs into a file-size limit, whose signal stands in
// for the moment: its handler raises the interrupt. An ignored interrupt (as under nohup) stays
// ignored, and the write goes on to fail on the limit.
TEST_F(OutputWriter, InterruptRemovesTheTemporaryFile) {
  struct Case {
    const char* what;
    int signal;
    bool ignored;
  } cases[] = {
      {"SIGINT", SIGINT, false},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"ignored SIGHUP", SIGHUP, true},
  };
  const auto path = dir_ / "out";
  ASSERT_TRUE(write_output(path, std::string_view("old")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = run_in_child([&] {
      if (c.ignored) std::signal(c.signal, SIG_IGN);
      interrupt_to_raise = c.signal;
      std::signal(SIGXFSZ, raise_interrupt);
      struct rlimit small {1024, 1024};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return kCannotSetUp;
      auto written = write_output(path, std::string(4096, 'x'));
      return written ? 0 : written.error().code;
    });
    if (c.ignored) {
      EXPECT_EQ(exit_status(status), EFBIG);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    EXPECT_EQ(read(path), "old");
    EXPECT_EQ(entries(), 1u);
  }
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

// A path one byte short of the system's limit opens, but the temporary file's longer name beside it
// would not: the file is written in place, as create/truncate writes it.
TEST_F(OutputWriter, PathThatFillsThePathLimit) {
  fs::path directory = dir_;
  // The bytes left for the file's name, which must fit one directory entry; at least 100 are left.
  auto name_bytes = [&] { return PATH_MAX - 2 - directory.native().size(); };
  while (name_bytes() > 255) directory /= std::string(std::min<std::size_t>(250, name_bytes() - 101), 'd');
  fs::create_directories(directory);
  const auto path = directory / std::string(name_bytes(), 'n');
  ASSERT_EQ(path.native().size(), PATH_MAX - 1u);
  for (std::string_view content : {"first", "second"}) {
    auto written = write_output(path, content);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(read(path), content);
    EXPECT_EQ(entries(directory), 1u);
  }
}

// The writer has the outcome of create/truncate: it refuses what that refuses, with its error, and
// writes in place what only that can write. Files and directories belong to the test's user unless
// they are the writer's own; the writer runs as another, unprivileged user (or as the same user
// without privileges).
TEST_F(OutputWriter, PermissionsDecideAsCreateTruncateWould) {
  struct Case {
    const char* what;
    mode_t directory_mode;
    std::optional<mode_t> file_mode;  // nothing: no file there yet
    bool writers_file;
    int error;                        // 0: written
  } cases[] = {
      // A rename would replace a file that may not be written.
      {"read-only file, writable directory", 0777, 0444, false, EACCES},
      // The writer's own file needs no change of owner, so only the write check refuses it.
      {"own read-only file, writable directory", 0777, 0444, true, EACCES},
      // A rename needs the directory; create/truncate only the file.
      {"writable file, read-only directory", 0555, 0666, false, 0},
      {"no file, read-only directory", 0555, std::nullopt, false, EACCES},
      // Replaced by a rename, the file would change owner (where the writer is another user).
      {"another user's writable file, writable directory", 0777, 0666, false, 0},
      {"writable file, sticky writable directory", 01777, 0666, false, 0},
  };
  ::chmod(dir_.c_str(), 0755);
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto directory = dir_ / "d";
    fs::create_directory(directory);
    auto path = directory / "out";
    // The writer's own file has its group too, so that nothing but the write check can refuse it.
    const uid_t owner = c.writers_file && root ? kOtherUser : ::geteuid();
    const gid_t group = c.writers_file && root ? kOtherGroup : ::getegid();
    if (c.file_mode) {
      ASSERT_TRUE(write_output(path, std::string_view("old")));
      ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
      ASSERT_EQ(::chmod(path.c_str(), *c.file_mode), 0);
    }
    ASSERT_EQ(::chmod(directory.c_str(), c.directory_mode), 0);
    auto status = run_unprivileged([&] { return write_new(path); });
    ::chmod(directory.c_str(), 0755);
    if (!status) GTEST_SKIP() << "cannot run without privileges";
    EXPECT_EQ(*status, c.error);
    std::vector<fs::path> left{fs::directory_iterator(directory), fs::directory_iterator()};
    if (c.file_mode) {
      EXPECT_EQ(read(path), c.error ? "old" : "new");
      struct stat st = status_of(path);
      EXPECT_EQ(st.st_uid, owner);
      EXPECT_EQ(st.st_gid, group);
      EXPECT_EQ(st.st_mode & 07777, *c.file_mode);
      EXPECT_EQ(left, std::vector<fs::path>{path});
    } else {
      EXPECT_TRUE(left.empty());
    }
    fs::remove_all(directory);
  }
}

// Root replacing a file: the new file has the old one's owner, group and permissions, whichever of
// them differ from what a new file of root's would have.
TEST_F(OutputWriter, ReplacementKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file owned by another user";
  struct Case {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
  } cases[] = {
      {"another user's file", kOtherUser, kOtherGroup, 0640},
      {"root's file of another group", 0, kOtherGroup, 0640},
      // A change of owner clears these bits, so they are set after it.
      {"another user's set-user-ID file", kOtherUser, kOtherGroup, 04755},
      {"another user's set-group-ID file", kOtherUser, kOtherGroup, 02750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = dir_ / "out";
    ASSERT_TRUE(write_output(path, std::string_view("old")));
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const ino_t old_inode = status_of(path).st_ino;
    ASSERT_TRUE(write_output(path, std::string_view("new")));
    EXPECT_EQ(read(path), "new");
    struct stat st = status_of(path);
    EXPECT_NE(st.st_ino, old_inode);  // replaced through a rename
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(entries(), 1u);
    fs::remove(path);
  }
}

// An attribute the writer may not set (a security attribute needs a privilege to set, though anyone
// may read it): the writer's own file is written in place, and so keeps it.
TEST_F(OutputWriter, AttributeThatCannotBeKeptWritesInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a user's file a security attribute";
  auto path = dir_ / "out";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_TRUE(write_output(path, std::string_view("old")));
  ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_TRUE(set_attribute(path, "security.origin", "tests"));
  const ino_t inode = status_of(path).st_ino;
  auto status = run_unprivileged([&] { return write_new(path); });
  if (!status) GTEST_SKIP() << "cannot run without privileges";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(status_of(path).st_ino, inode);
  EXPECT_EQ(attributes_of(path), (std::map<std::string, std::string>{{"security.origin", "tests"}}));
  EXPECT_EQ(entries(), 1u);
}

// A directory's append-only or immutable flag, set for as long as the guard lives (clearing it is
// the first thing the case's clean-up needs). Setting it takes a privilege and a file system that
// has these flags: `set` is false where either is missing.
class DirectoryFlag {
 public:
  DirectoryFlag(const fs::path& directory, int flag) : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= flag;
    set = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~DirectoryFlag() {
    int flags = 0;
    if (set && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~(FS_APPEND_FL | FS_IMMUTABLE_FL);
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  DirectoryFlag(const DirectoryFlag&) = delete;
  DirectoryFlag& operator=(const DirectoryFlag&) = delete;

  bool set = false;

 private:
  int fd_;
};

// An append-only directory takes a new entry but refuses to rename or remove one, and an immutable
// one refuses both: a temporary file there could neither become the output nor be taken away. The
// file is written in place, as create/truncate writes it, and nothing else is left. The writer is
// root, or the directory's owner without privileges.
TEST_F(OutputWriter, DirectoryThatKeepsItsEntriesIsWrittenInPlace) {
  struct Case {
    const char* what;
    int flag;
    bool file_exists;
    bool owner_writes;  // the directory's owner, without privileges, instead of root
    int error;          // 0: written
  } cases[] = {
      {"append-only, new file", FS_APPEND_FL, false, false, 0},
      {"append-only, existing file", FS_APPEND_FL, true, false, 0},
      {"append-only, existing file, the owner writes", FS_APPEND_FL, true, true, 0},
      {"append-only, new file, the owner writes", FS_APPEND_FL, false, true, 0},
      {"immutable, existing file", FS_IMMUTABLE_FL, true, false, 0},
      {"immutable, new file", FS_IMMUTABLE_FL, false, false, EPERM},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mark a directory append-only or immutable";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto directory = dir_ / "d";
    fs::create_directory(directory);
    const auto path = directory / "out";
    ino_t old_inode = 0;
    if (c.file_exists) {
      ASSERT_TRUE(write_output(path, std::string_view("old")));
      old_inode = status_of(path).st_ino;
    }
    if (c.owner_writes) {
      ASSERT_EQ(::chown(directory.c_str(), kOtherUser, kOtherGroup), 0);
      if (c.file_exists) { ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherGroup), 0); }
    }
    std::optional<int> status;
    {
      DirectoryFlag flag(directory, c.flag);
      if (!flag.set) GTEST_SKIP() << "the file system here refuses the directory flag";
      status = c.owner_writes ? run_unprivileged([&] { return write_new(path); }) : write_new(path);
    }
    if (!status) GTEST_SKIP() << "cannot run without privileges";
    EXPECT_EQ(*status, c.error);
    if (c.error == 0) {
      EXPECT_EQ(read(path), "new");
      if (c.file_exists) { EXPECT_EQ(status_of(path).st_ino, old_inode); }
    }
    std::vector<fs::path> left{fs::directory_iterator(directory), fs::directory_iterator()};
    EXPECT_EQ(left, c.file_exists || c.error == 0 ? std::vector<fs::path>{path} : std::vector<fs::path>{});
    fs::remove_all(directory);
  }
}

// With fs.protected_regular set, create/truncate may not open an existing file in a sticky
// world-writable directory that belongs to neither the writer nor the directory's owner; the
// writer opens it as that does, so the kernel's rule decides. The test only reads the setting: where
// it is 0 there is nothing to refuse.
TEST_F(OutputWriter, ProtectedRegularFileIsRefusedAsCreateTruncateRefusesIt) {
  constexpr uid_t kThirdUser = 1;
  struct Case {
    const char* what;
    uid_t directory_owner;
    uid_t file_owner;
    bool unprivileged;  // the writer is user 65534 instead of root
    int error;          // 0: written
  } cases[] = {
      {"root, another user's file in root's directory", 0, kOtherUser, false, EACCES},
      {"a user, root's file in a third user's directory", kThirdUser, 0, true, EACCES},
      {"a user, the user's own file", 0, kOtherUser, true, 0},
      {"root, a file of the directory's owner", kOtherUser, kOtherUser, false, 0},
  };
  std::ifstream setting("/proc/sys/fs/protected_regular");
  int protected_regular = 0;
  if (!(setting >> protected_regular) || protected_regular < 1) {
    GTEST_SKIP() << "fs.protected_regular is 0 here";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of other users";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto directory = dir_ / "d";
    fs::create_directory(directory);
    const auto path = directory / "out";
    ASSERT_TRUE(write_output(path, std::string_view("old")));
    ASSERT_EQ(::chown(path.c_str(), c.file_owner, c.file_owner == 0 ? 0 : kOtherGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(directory.c_str(), c.directory_owner, 0), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 01777), 0);
    const struct stat old = status_of(path);
    auto status = c.unprivileged ? run_unprivileged([&] { return write_new(path); }) : write_new(path);
    if (!status) GTEST_SKIP() << "cannot run without privileges";
    EXPECT_EQ(*status, c.error);
    EXPECT_EQ(read(path), c.error ? "old" : "new");
    const struct stat now = status_of(path);
    EXPECT_EQ(now.st_uid, old.st_uid);
    EXPECT_EQ(now.st_mode, old.st_mode);
    if (c.error) { EXPECT_EQ(now.st_ino, old.st_ino); }
    EXPECT_EQ(entries(directory), 1u);
    fs::remove_all(directory);
  }
}

// A file mounted over the output path (a single-file volume of a container): rename refuses to
// replace a mount point, and create/truncate writes the mounted file. The mount lives in a mount
// namespace of the child's own.
TEST_F(OutputWriter, MountedFileIsWrittenInPlace) {
  const auto mounted = dir_ / "volume";
  const auto path = dir_ / "out";
  ASSERT_TRUE(write_output(mounted, std::string_view("old volume")));
  ASSERT_TRUE(write_output(path, std::string_view("old")));
  auto status = exit_status(run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(mounted.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return kCannotSetUp;
    }
    return write_new(path);
  }));
  if (!status) GTEST_SKIP() << "mounting is not permitted here";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read(mounted), "new");
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(entries(), 2u);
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
