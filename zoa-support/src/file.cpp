#include "zoa/support/file.h"

#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "zoa/support/fd.h"

namespace zoa {
namespace {

namespace fs = std::filesystem;

std::expected<void, SystemError> write_all(int fd, std::span<const std::uint8_t> content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::last());
    }
    content = content.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Errors with which a directory refuses a new entry for want of permission. Create/truncate of an
// existing file does not need the directory, so the file may still be written in place.
bool refused_by_directory(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// Errors with which a rename over a file is refused where create/truncate can still write it: a
// file mounted over the path (EBUSY), a path on another file system (EXDEV), a sticky directory
// that lets this user write the file but not replace its entry (EPERM).
bool rename_refused(int code) { return code == EBUSY || code == EXDEV || code == EPERM; }

// Whether `path` is what standard output already writes to (/dev/stdout, a terminal or pipe that
// it is, or the regular file it was redirected to, under any name).
bool is_standard_output(const fs::path& path) {
  struct stat target {}, out {};
  return ::stat(path.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         target.st_dev == out.st_dev && target.st_ino == out.st_ino;
}

// Opening standard output's file anew would put the content ahead of lines still buffered, and
// truncating or replacing a redirected regular file would lose the lines printed before it (or
// leave the next lines overwriting the content); so it goes through the standard output stream, in
// order, as report lines do.
std::expected<void, SystemError> write_to_standard_output(std::span<const std::uint8_t> content) {
  errno = 0;
  if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() ||
      std::fflush(stdout) != 0) {
    return std::unexpected(SystemError{errno ? errno : EIO});
  }
  return {};
}

std::expected<void, SystemError> write_in_place(const fs::path& path,
                                                std::span<const std::uint8_t> content) {
  // Another name for the same terminal (/dev/tty) still shows lines in the order written.
  std::fflush(stdout);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(SystemError::last());
  if (auto written = write_all(fd.get(), content); !written) return written;
  return fd.close();
}

// The signals that end a run from outside. While a temporary file exists, each of them that would
// end the process removes the file first; one that is ignored stays ignored.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler may touch: only async-signal-safe calls, on a name copied beforehand.
char interrupted_temporary[PATH_MAX];
volatile std::sig_atomic_t temporary_exists = 0;

void remove_temporary_and_end(int signal) {
  if (temporary_exists) ::unlink(interrupted_temporary);
  // Blocked while the handler runs, the signal ends the process as it would have once it returns.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// While it lives, the interrupts wait: a temporary file is never created, renamed or removed
// without the handler knowing of it.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (int signal : kInterrupts) sigaddset(&interrupts, signal);
    ::pthread_sigmask(SIG_BLOCK, &interrupts, &saved_);
  }
  ~InterruptsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_{};
};

// Six letters or digits; the exclusive create, not the name, keeps another file from being taken.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(ticks >> (8 * i));
  }
  std::string suffix;
  for (std::uint8_t byte : bytes) suffix += kAlphabet[byte % kAlphabet.size()];
  return suffix;
}

constexpr std::size_t kMaxTemporaryStem = 200;
constexpr int kTemporaryNameAttempts = 100;

// "DIRECTORY/.NAME.tmp.": the name must fit in one directory entry even when the destination's name
// nearly fills it, and the six-letter suffix makes 12 bytes more than the stem.
std::string temporary_prefix(const fs::path& destination) {
  fs::path directory = destination.parent_path();
  std::string name = destination.filename().string();
  name.resize(std::min<std::size_t>(name.size(), kMaxTemporaryStem));
  return (directory.empty() ? std::string() : directory.string() + "/") + "." + name + ".tmp.";
}

// A file beside the destination that becomes it through a rename. It is removed when it goes
// without having been renamed, and by an interrupt that ends the process meanwhile. One exists at
// a time, since the handler knows one name.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() {
    if (!exists_) return;
    InterruptsHeld held;
    ::unlink(path_.c_str());
    forget();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Created exclusively with `mode`, so that the umask or the directory's default ACL applies to it
  // as to any new file.
  std::expected<void, SystemError> create(const fs::path& destination, mode_t mode) {
    const std::string prefix = temporary_prefix(destination);
    if (prefix.size() + 6 >= sizeof interrupted_temporary) return std::unexpected(SystemError{ENAMETOOLONG});
    lock_ = std::unique_lock(one_at_a_time());
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
      std::string candidate = prefix + random_suffix();
      InterruptsHeld held;
      UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd.get() < 0) {
        if (errno == EEXIST) continue;
        return std::unexpected(SystemError::last());
      }
      fd_ = std::move(fd);
      path_ = std::move(candidate);
      announce();
      return {};
    }
    return std::unexpected(SystemError{EEXIST});
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  std::expected<void, SystemError> close() { return fd_.close(); }

  std::expected<void, SystemError> rename_over(const fs::path& destination) {
    InterruptsHeld held;
    if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(SystemError::last());
    forget();
    return {};
  }

 private:
  static std::mutex& one_at_a_time() {
    static std::mutex lock;
    return lock;
  }

  void announce() {
    std::memcpy(interrupted_temporary, path_.c_str(), path_.size() + 1);
    temporary_exists = 1;
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_end;
    for (int signal : kInterrupts) sigaddset(&action.sa_mask, signal);
    for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
      ::sigaction(kInterrupts[i], nullptr, &saved_[i]);
      // Only where the signal would end the process: an ignored one stays ignored, and a handler
      // that the program installed decides for itself.
      installed_[i] = !(saved_[i].sa_flags & SA_SIGINFO) && saved_[i].sa_handler == SIG_DFL &&
                      ::sigaction(kInterrupts[i], &action, nullptr) == 0;
    }
    exists_ = true;
  }

  void forget() {
    for (std::size_t i = 0; i < std::size(kInterrupts); ++i) {
      if (installed_[i]) ::sigaction(kInterrupts[i], &saved_[i], nullptr);
    }
    temporary_exists = 0;
    exists_ = false;
  }

  std::unique_lock<std::mutex> lock_;
  std::string path_;
  UniqueFd fd_;
  bool exists_ = false;
  struct sigaction saved_[std::size(kInterrupts)] {};
  bool installed_[std::size(kInterrupts)] = {};
};

// An existing regular file, opened for writing without truncation, as create/truncate would open it.
struct OpenedFile {
  int fd;
  struct stat status;
};

// A copy carries every extended attribute but two kinds. Truncating or writing a file takes its
// capabilities away, so create/truncate never keeps them. And the system's list of attributes that
// copies leave out (/etc/xattr.conf) names those that the kernel keeps itself, one file system's
// private copy of the ACL, or an indexer's data about the old content. The ACL is copied although
// that list marks it as a permission, which libattr's own check would leave out.
int attribute_to_copy(const char* name, struct error_context* context) {
  if (std::string_view(name) == "security.capability") return 0;
  return attr_copy_action(name, context) != ATTR_ACTION_SKIP;
}

bool same_owner_and_mode(const struct stat& a, const struct stat& b) {
  return a.st_uid == b.st_uid && a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

// Gives the temporary file the old file's extended attributes (its ACL included), owner, group
// and mode. False when any of them cannot be given, and so the old file must be written in place.
bool take_over_attributes(const TemporaryFile& temporary, const fs::path& path, const OpenedFile& old) {
  // A directory's default ACL gave the new file an ACL of its own: the old file's, or none,
  // replaces it, so that the new file is never open to more users than the old one was.
  if (::fremovexattr(temporary.fd(), "system.posix_acl_access") != 0 && errno != ENODATA &&
      errno != EOPNOTSUPP) {
    return false;
  }
  if (::attr_copy_fd(path.c_str(), old.fd, temporary.path().c_str(), temporary.fd(), attribute_to_copy,
                     nullptr) != 0) {
    return false;
  }
  struct stat made {};
  if (::fstat(temporary.fd(), &made) != 0) return false;
  const struct stat& wanted = old.status;
  // Before the mode: a change of owner clears the set-user-ID and set-group-ID bits.
  if (made.st_uid != wanted.st_uid || made.st_gid != wanted.st_gid) {
    if (::fchown(temporary.fd(), wanted.st_uid, wanted.st_gid) != 0 || ::fstat(temporary.fd(), &made) != 0) {
      return false;
    }
  }
  if ((made.st_mode & 07777) != (wanted.st_mode & 07777)) {
    if (::fchmod(temporary.fd(), wanted.st_mode & 07777) != 0 || ::fstat(temporary.fd(), &made) != 0) {
      return false;
    }
  }
  // The kernel may drop a bit it will not give this user (set-group-ID outside the group).
  return same_owner_and_mode(made, wanted);
}

// An append-only directory takes a new entry but refuses to rename or remove one, and an immutable
// one refuses both, so a temporary file made there could neither become the output nor be taken
// away. statx needs only search permission on the directory; the flags themselves are asked for
// where statx does not report them.
bool directory_keeps_its_entries(const fs::path& directory) {
  constexpr std::uint64_t kKept = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx attributes {};
  if (::statx(AT_FDCWD, directory.c_str(), 0, STATX_TYPE, &attributes) == 0 &&
      (attributes.stx_attributes_mask & kKept) == kKept) {
    return (attributes.stx_attributes & kKept) != 0;
  }
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  return fd.get() >= 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

enum class Replacement : std::uint8_t { Done, NotPossible };

// Writes beside the destination and renames over it, so that the destination is either the old file
// (`old`, or nothing) or the complete new one, never a partial file. Where the rename cannot give
// create/truncate's outcome (the directory refuses a new entry, the old file's owner, group, mode or
// an attribute cannot be given to the new one, the rename is refused, the directory is append-only or
// immutable), nothing is left behind and the answer is NotPossible.
std::expected<Replacement, SystemError> write_by_rename(const fs::path& path,
                                                        std::span<const std::uint8_t> content,
                                                        const OpenedFile* old) {
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (directory_keeps_its_entries(directory)) return Replacement::NotPossible;
  TemporaryFile temporary;
  // A new file is created as create/truncate creates one. A replacement stays private to this user
  // until it has the old file's owner, permissions and attributes.
  if (auto created = temporary.create(path, old ? 0600 : 0666); !created) {
    // A name too long for the temporary file beside it may still be opened itself.
    if (refused_by_directory(created.error().code) || created.error().code == ENAMETOOLONG) {
      return Replacement::NotPossible;
    }
    return std::unexpected(created.error());
  }
  if (old && !take_over_attributes(temporary, path, *old)) return Replacement::NotPossible;
  if (auto written = write_all(temporary.fd(), content); !written) return std::unexpected(written.error());
  if (auto closed = temporary.close(); !closed) return std::unexpected(closed.error());
  if (auto renamed = temporary.rename_over(path); !renamed) {
    if (rename_refused(renamed.error().code)) return Replacement::NotPossible;
    return std::unexpected(renamed.error());
  }
  return Replacement::Done;
}

// Replaces the regular file at `file` (`old`, or nullptr where nothing is there yet) through a
// rename where that is possible, and otherwise writes `path`, the name it was given by, in place.
std::expected<void, SystemError> replace_or_write_in_place(const fs::path& path, const fs::path& file,
                                                           std::span<const std::uint8_t> content,
                                                           const OpenedFile* old) {
  auto replaced = write_by_rename(file, content, old);
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced == Replacement::Done) return {};
  return write_in_place(path, content);
}

bool names_file(const fs::path& path, const struct stat& file) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_dev == file.st_dev &&
         entry.st_ino == file.st_ino;
}

// The name under which the file that `path` opened can be replaced: `path` itself, or, where
// symbolic links led there, the file's own path. Nothing when no name is found to still lead to it.
std::optional<fs::path> own_name(const fs::path& path, const struct stat& file) {
  if (names_file(path, file)) return path;
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (!error && names_file(resolved, file)) return resolved;
  return std::nullopt;
}

// The one escaping rule of text on a terminal; `quoted` adds the double quotes and escapes what would
// end a quoted text or start an escape in it.
std::string escaped(std::string_view text, bool quoted) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  if (quoted) out += '"';
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      case '"':
      case '\\':
        if (quoted) out += '\\';
        out += static_cast<char>(c);
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080 to U+009F are encoded as C2 80 to C2 9F (valid UTF-8 by now).
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(valid[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SystemError> read_file(const std::filesystem::path& path,
                                                                std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(SystemError::last());
  std::vector<std::uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(SystemError{EFBIG});
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::last());
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(SystemError{EFBIG});
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::expected<void, SystemError> write_output(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> content) {
  // Decided before anything else: renaming over standard output's file would take the lines
  // printed around the content away with the old file.
  if (is_standard_output(path)) return write_to_standard_output(content);
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno != ENOENT) return std::unexpected(SystemError::last());
    return replace_or_write_in_place(path, path, content, nullptr);
  }
  // A symbolic link counts as what it leads to. A link to nothing, a device, a pipe: create/truncate.
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return write_in_place(path, content);
  // A rename needs only the directory, so it would replace a file that create/truncate may not
  // open; such a file is refused with the error that opening it for writing gives. The path itself
  // is opened, so that the kernel's rules for following links decide which file that is, and with
  // O_CREAT as create/truncate opens it, so that the rule for other users' files in sticky
  // directories (fs.protected_regular) decides too: it applies only to opens that may create.
  UniqueFd opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (opened.get() < 0) return std::unexpected(SystemError::last());
  struct stat file {};
  if (::fstat(opened.get(), &file) != 0) return std::unexpected(SystemError::last());
  // A rename would give only this name the new content and leave the file's other hard links with
  // the old one; create/truncate writes the one file that all of them name.
  if (!S_ISREG(file.st_mode) || file.st_nlink > 1) return write_in_place(path, content);
  auto name = own_name(path, file);
  if (!name) return write_in_place(path, content);
  const OpenedFile old{opened.get(), file};
  return replace_or_write_in_place(path, *name, content, &old);
}

std::expected<void, SystemError> write_output(const std::filesystem::path& path,
                                              std::string_view content) {
  return write_output(path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                                      content.size()));
}

bool is_valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c < 0xC2) {
      length = 0;  // a stray continuation byte or an overlong two-byte lead
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000;
    }
    // A maximal prefix of a valid sequence becomes one replacement character, as the usual lossy
    // conversion does.
    std::uint32_t cp = length ? (c & (0x7F >> length)) : 0;
    std::size_t taken = 1;
    bool ok = length != 0;
    while (ok && taken < length) {
      if (i + taken >= bytes.size()) { ok = false; break; }
      auto next = static_cast<unsigned char>(bytes[i + taken]);
      if ((next & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (next & 0x3F);
      // Reject overlong and surrogate/out-of-range forms as soon as the second byte shows them.
      if (taken == 1) {
        if ((length == 3 && c == 0xE0 && next < 0xA0) || (length == 3 && c == 0xED && next > 0x9F) ||
            (length == 4 && c == 0xF0 && next < 0x90) || (length == 4 && c == 0xF4 && next > 0x8F) ||
            (length == 4 && c > 0xF4)) {
          ok = false;
          break;
        }
      }
      ++taken;
    }
    if (ok && cp >= min) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += std::max<std::size_t>(taken, 1);
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return escape_controls(path.native()); }

std::string escape_controls(std::string_view text) { return escaped(text, false); }
std::string quote_text(std::string_view text) { return escaped(text, true); }

}  // namespace zoa
