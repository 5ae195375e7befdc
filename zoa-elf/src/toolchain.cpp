// Drives the kit's compiler and object tool as child processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "zoa/elf.h"
#include "zoa/support/fd.h"
#include "zoa/support/file.h"
#include "zoa/support/log.h"

extern char** environ;

namespace zoa::elf {
namespace {

constexpr std::string_view kTarget = "zoa_elf";
constexpr const char* kDefaultTarget = "zoa21";

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Signal dispositions that are ignored and the signal mask survive exec. The kit's programs must
// not inherit ours: zoa-cli ignores SIGPIPE (so that a closed standard output shows as a write
// error) and the device commands block signals, and a child that cannot die of SIGPIPE or SIGTERM
// would behave unlike the same program started from a shell.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

  // Every signal back to its default action, and nothing blocked, in the child.
  int reset_signals() {
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigdefault(&attributes_, &all); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attributes_, &none); rc != 0) return rc;
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

// While it lives, SIGCHLD is at its default action. zoa-cli may itself have been started with
// SIGCHLD ignored (an ignored disposition survives exec); the kernel then reaps children at once,
// and waitpid finds no child to report: a kit program's exit status would be lost and even a
// success reported as a failure.
class ChildSignalDefault {
 public:
  ChildSignalDefault() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      restore_ = ::sigaction(SIGCHLD, &dfl, &saved_) == 0;
    }
  }
  ~ChildSignalDefault() {
    if (restore_) ::sigaction(SIGCHLD, &saved_, nullptr);
  }
  ChildSignalDefault(const ChildSignalDefault&) = delete;
  ChildSignalDefault& operator=(const ChildSignalDefault&) = delete;

 private:
  struct sigaction saved_ {};
  bool restore_ = false;
};

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a core was written.
std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = fmt::format("signal: {}", signal);
    if (const char* abbrev = sigabbrev_np(signal)) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

ElfResult<int> create_output(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ElfError::io(SystemError::last()));
  return fd;
}

ElfResult<std::vector<std::uint8_t>> read_object(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(ElfError::io(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

ElfResult<> run(const ChildProcess& process, std::string_view name) {
  std::vector<std::string> items;
  items.reserve(process.arguments.size() + 1);
  items.push_back(process.program.string());
  items.insert(items.end(), process.arguments.begin(), process.arguments.end());
  std::vector<char*> argv;
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  if (!actions.ok()) return std::unexpected(ElfError::io(SystemError{ENOMEM}));
  if (process.stdout_fd >= 0) {
    if (int rc = posix_spawn_file_actions_adddup2(actions.get(), process.stdout_fd, STDOUT_FILENO); rc != 0) {
      return std::unexpected(ElfError::io(SystemError{rc}));
    }
  }
  SpawnAttributes attributes;
  if (!attributes.ok()) return std::unexpected(ElfError::io(SystemError{ENOMEM}));
  if (int rc = attributes.reset_signals(); rc != 0) return std::unexpected(ElfError::io(SystemError{rc}));
  // The child writes to the same terminal or file: what we printed must come first.
  std::cout.flush();
  std::fflush(stdout);
  ChildSignalDefault reaping;
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ); rc != 0) {
    return std::unexpected(ElfError::io(SystemError{rc}));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ElfError::io(SystemError::last()));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(fmt::format("{} exited with {}", name, status_text(status))));
}

ElfResult<Sha256Digest> KernelArtifact::digest() const {
  auto bytes = read_object(object);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256(*bytes);
}

ElfResult<ObjectSummary> KernelArtifact::inspect() const {
  auto bytes = read_object(object);
  if (!bytes) return std::unexpected(bytes.error());
  return inspect_object(*bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& kit) {
  return Toolchain{kit / "bin" / "lindelc", kit / "bin" / "lindel-objdump", kDefaultTarget};
}

ElfResult<KernelArtifact> Toolchain::compile(const std::filesystem::path& source,
                                             const std::filesystem::path& output_directory, const std::string& name,
                                             const std::vector<std::string>& flags) const {
  log::info(kTarget, "compiling kernel",
            {log::text("source", display_path(source)), log::text("name", name), log::text("target", target)});
  std::error_code ec;
  std::filesystem::create_directories(output_directory, ec);
  if (ec) return std::unexpected(ElfError::io(SystemError{ec.value()}));

  KernelArtifact artifact{output_directory / (name + ".gp"), output_directory / (name + ".o"),
                          output_directory / (name + ".json")};

  ChildProcess compiler{lindelc, {"--target", target, "-O2"}, -1};
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.insert(compiler.arguments.end(), {source.string(), "-o", artifact.gp.string()});
  if (auto r = run(compiler, "lindelc"); !r) return std::unexpected(r.error());

  {
    auto fd = create_output(artifact.object);
    if (!fd) return std::unexpected(fd.error());
    UniqueFd out(*fd);
    ChildProcess extract{lindel_objdump, {"extract", target, artifact.gp.string()}, out.get()};
    if (auto r = run(extract, "lindel-objdump extract"); !r) return std::unexpected(r.error());
  }
  {
    auto fd = create_output(artifact.metadata);
    if (!fd) return std::unexpected(fd.error());
    UniqueFd out(*fd);
    ChildProcess metadata{lindel_objdump, {"metadata", target, artifact.gp.string()}, out.get()};
    if (auto r = run(metadata, "lindel-objdump metadata"); !r) return std::unexpected(r.error());
  }

  if (auto summary = artifact.inspect(); !summary) return std::unexpected(summary.error());
  log::info(kTarget, "kernel artifact created",
            {log::text("object", display_path(artifact.object)), log::text("metadata", display_path(artifact.metadata))});
  return artifact;
}

}  // namespace zoa::elf
