/*
 * Tests how the library starts external programs and drives the compiler kit. Toolchain::from_sdk
 * builds program paths from an SDK root, and run() starts a ChildProcess and turns its exit
 * status, a signal or a failed start into an ElfError. compile() writes a .gp, a .o and a .json
 * file into an output directory. The kit at ZOA_STANDIN_KIT reports what it saw through files
 * named in environment variables: its arguments and its signal state. The tests set each variable
 * before compile() and unset it afterwards, so no test leaks into the next.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zoa/elf.h"

namespace zoa::elf {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes a directory with a unique name for one test and removes it, with everything inside, when
// the test ends. mkdtemp replaces the XXXXXX in the buffer it is given, which is why the pattern
// is a mutable string.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zoa-elf-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // The error_code overload keeps a failed removal from throwing inside a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Both programs sit under bin/ of the root, and the target name is fixed rather than taken from
// the path.
TEST(Toolchain, FromSdkNamesTheKitPrograms) {
  Toolchain t = Toolchain::from_sdk("/opt/kit");
  EXPECT_EQ(t.lindelc, fs::path("/opt/kit/bin/lindelc"));
  EXPECT_EQ(t.lindel_objdump, fs::path("/opt/kit/bin/lindel-objdump"));
  EXPECT_EQ(t.target, "zoa21");
}

TEST(RunChild, ExitStatusTexts) {
  struct Row {
    const char* script;
    std::string message;
  };
  // A normal exit reports its code, and a death by signal reports the number and its name. kill $$
  // signals the shell itself, so the child ends by that signal rather than by exiting.
  const std::vector<Row> rows = {
      {"exit 0", ""},
      {"exit 3", "tool failed: probe exited with exit status: 3"},
      {"exit 255", "tool failed: probe exited with exit status: 255"},
      {"kill -KILL $$", "tool failed: probe exited with signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "tool failed: probe exited with signal: 15 (SIGTERM)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    // The label "probe" is the name that appears in the message, not the program's path.
    auto result = run(ChildProcess{"/bin/sh", {"-c", row.script}, -1}, "probe");
    if (row.message.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, ElfErrorKind::Tool);
      EXPECT_EQ(result.error().message(), row.message);
    }
  }
}

TEST(RunChild, StatusSurvivesAnIgnoredChildSignal) {
  // Started with SIGCHLD ignored, the children would be reaped before they could be waited for.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  auto failed = run(ChildProcess{"/bin/sh", {"-c", "exit 3"}, -1}, "probe");
  auto succeeded = run(ChildProcess{"/bin/sh", {"-c", "exit 0"}, -1}, "probe");
  struct sigaction after {};
  ::sigaction(SIGCHLD, &saved, &after);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "tool failed: probe exited with exit status: 3");
  EXPECT_TRUE(succeeded.has_value()) << succeeded.error().message();
  // The saved disposition is put back here, so `after` holds whatever run() left in place.
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "the caller's disposition is put back";
}

TEST(RunChild, ProgramsThatCannotStart) {
  // A bare name is not looked up on the search path.
  for (const char* program : {"/nonexistent/lindelc", "sh"}) {
    SCOPED_TRACE(program);
    auto result = run(ChildProcess{program, {}, -1}, "lindelc");
    ASSERT_FALSE(result.has_value());
    // A program that never starts is an Io error carrying the OS text, not a Tool error, and the
    // label passed to run() does not appear in it.
    EXPECT_EQ(result.error().kind, ElfErrorKind::Io);
    EXPECT_EQ(result.error().message(), "I/O error: No such file or directory (os error 2)");
  }
}

TEST(RunChild, StandardOutputGoesToTheGivenDescriptor) {
  TempDir dir;
  const fs::path out = dir.path() / "out.txt";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The word after the script becomes $0, so "a b", "" and "-c" are $1 to $3. printf ends each one
  // with '|', which gives "a b||-c|". This shows that a space, an empty argument and a dash
  // argument each arrive as one argument.
  auto result = run(ChildProcess{"/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "-c"}, fd}, "sh");
  ::close(fd);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(slurp(out), "a b||-c|");
}

// Writes a two-line source in the kit's text form and points LINDELC_ARGS_FILE at a file whose
// lines are read back as the compiler's arguments. TearDown unsets the variable.
class KitCompile : public testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_.path() / "kernel.src";
    std::ofstream(source_) << "section .text progbits flags=ax size=4\n"
                              "symbol k section=.text type=func bind=global\n";
    args_ = dir_.path() / "lindelc.args";
    ::setenv("LINDELC_ARGS_FILE", args_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LINDELC_ARGS_FILE"); }

  // One argument per line, so an argument that holds a line feed would split here. That is why the
  // line-feed test checks the metadata instead.
  std::vector<std::string> compiler_arguments() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(args_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  fs::path source_;
  fs::path args_;
};

// The output directory a/b does not exist beforehand. Every file is named after the kernel name,
// the compiler writes only the .gp file, and the digest is SHA-256 of the .o bytes.
TEST_F(KitCompile, BuildsTheThreeFilesWithTheDocumentedCommandLine) {
  const Toolchain kit = Toolchain::from_sdk(ZOA_STANDIN_KIT);
  const fs::path out = dir_.path() / "a" / "b";
  auto artifact = kit.compile(source_, out, "k1", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  EXPECT_EQ(artifact->gp, out / "k1.gp");
  EXPECT_EQ(artifact->object, out / "k1.o");
  EXPECT_EQ(artifact->metadata, out / "k1.json");
  EXPECT_EQ(compiler_arguments(),
            (std::vector<std::string>{"--target", "zoa21", "-O2", source_.string(), "-o", (out / "k1.gp").string()}));
  auto summary = artifact->inspect();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"k"}));
  auto digest = artifact->digest();
  ASSERT_TRUE(digest.has_value());
  const std::string bytes = slurp(artifact->object);
  EXPECT_EQ(*digest, sha256(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

// An empty name gives ".o" as it stands. The extra flags go between -O2 and the source, with "--"
// and "-O0" passed through unchanged.
TEST_F(KitCompile, ExtraFlagsComeBeforeTheSourceAndTheNameIsUsedAsItIs) {
  const Toolchain kit = Toolchain::from_sdk(ZOA_STANDIN_KIT);
  auto artifact = kit.compile(source_, dir_.path(), "", {"-DWIDTH=4", "--", "-O0"});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  EXPECT_EQ(artifact->object, dir_.path() / ".o");
  EXPECT_EQ(compiler_arguments(), (std::vector<std::string>{"--target", "zoa21", "-O2", "-DWIDTH=4", "--", "-O0",
                                                            source_.string(), "-o", (dir_.path() / ".gp").string()}));
}

// Flags are separate arguments, never lines of a shell or a file: a line feed or a backslash in one
// reaches the kit as it is, and the build goes on through extract and metadata.
TEST_F(KitCompile, FlagsHoldingLineFeedsAndBackslashesReachTheKitIntact) {
  const Toolchain kit = Toolchain::from_sdk(ZOA_STANDIN_KIT);
  auto artifact = kit.compile(source_, dir_.path(), "k", {"-DA=x\ny", "c\\d", "\\n", "e\\"});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  EXPECT_NE(slurp(artifact->metadata).find(R"("flags": ["-DA=x\u000ay", "c\\d", "\\n", "e\\"])"), std::string::npos)
      << slurp(artifact->metadata);
}

// A missing kit still leaves the output directory created, so the directory is made before
// anything runs. A failing compiler leaves neither .o nor .json behind, and an output path that
// names a file is an Io error.
TEST_F(KitCompile, FailuresStopAtTheFirstStep) {
  const fs::path out = dir_.path() / "out";
  auto missing = Toolchain::from_sdk(dir_.path() / "no-kit").compile(source_, out, "k", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ElfErrorKind::Io);
  EXPECT_TRUE(fs::is_directory(out));

  ::setenv("LINDELC_EXIT", "2", 1);
  auto failed = Toolchain::from_sdk(ZOA_STANDIN_KIT).compile(source_, out, "k", {});
  ::unsetenv("LINDELC_EXIT");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "tool failed: lindelc exited with exit status: 2");
  EXPECT_FALSE(fs::exists(out / "k.o"));
  EXPECT_FALSE(fs::exists(out / "k.json"));

  // The output directory path names a file.
  std::ofstream(dir_.path() / "file") << "x";
  auto not_a_directory = Toolchain::from_sdk(ZOA_STANDIN_KIT).compile(source_, dir_.path() / "file", "k", {});
  ASSERT_FALSE(not_a_directory.has_value());
  EXPECT_EQ(not_a_directory.error().kind, ElfErrorKind::Io);
}

TEST_F(KitCompile, KitProgramsStartWithDefaultSignalsAndNothingBlocked) {
  // What zoa-cli does before a kit program may run: SIGPIPE ignored, and signals blocked by the
  // device commands. None of it may reach the kit.
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &blocked, &saved_mask), 0);
  struct sigaction ignore {}, saved_pipe {}, saved_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &saved_usr2), 0);
  const fs::path signals = dir_.path() / "signals";
  ::setenv("LINDELC_SIGNALS_FILE", signals.c_str(), 1);
  ::setenv("LINDEL_OBJDUMP_SIGNALS_FILE", signals.c_str(), 1);

  auto artifact = Toolchain::from_sdk(ZOA_STANDIN_KIT).compile(source_, dir_.path(), "k", {});

  ::unsetenv("LINDELC_SIGNALS_FILE");
  ::unsetenv("LINDEL_OBJDUMP_SIGNALS_FILE");
  ::sigaction(SIGPIPE, &saved_pipe, nullptr);
  ::sigaction(SIGUSR2, &saved_usr2, nullptr);
  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  // The masks and dispositions are restored before this check, so a failed ASSERT cannot leave
  // them changed for later tests.
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  // One report from each of the three runs.
  EXPECT_EQ(slurp(signals), "blocked=\nignored=\nblocked=\nignored=\nblocked=\nignored=\n");
}

// digest() and inspect() both read the object and report a missing file as an Io error with the OS
// text.
TEST(KernelArtifact, MissingObjectIsAnIoError) {
  KernelArtifact artifact{"/nonexistent/k.gp", "/nonexistent/k.o", "/nonexistent/k.json"};
  EXPECT_EQ(artifact.digest().error().message(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(artifact.inspect().error().message(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zoa::elf
