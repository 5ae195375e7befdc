#include "zoa/support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zoa/support/fd.h"

namespace zoa {
namespace {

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

constexpr std::size_t kMaxTemporaryStem = 200;

mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Errors with which a directory refuses a new entry for want of permission. Create/truncate of an
// existing file does not need the directory, so the file may still be written in place.
bool refused_by_directory(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// Whether `path` is what standard output already writes to (/dev/stdout, a terminal or pipe that
// it is, or the regular file it was redirected to, under any name).
bool is_standard_output(const std::filesystem::path& path) {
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

std::expected<void, SystemError> write_in_place(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> content) {
  // Another name for the same terminal (/dev/tty) still shows lines in the order written.
  std::fflush(stdout);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(SystemError::last());
  if (auto written = write_all(fd.get(), content); !written) return written;
  return fd.close();
}

enum class Replacement : std::uint8_t { Done, NotPossible };

// Writes beside the destination and renames over it, so that the destination is either the old file
// or the complete new one, never a partial file. The new file keeps the old one's permissions, owner
// and group. Where that cannot be done (the directory refuses a new entry, or the owner or group may
// not be given away), nothing is left behind and the answer is NotPossible.
std::expected<Replacement, SystemError> write_by_rename(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> content,
                                                        const struct stat* existing) {
  std::filesystem::path directory = path.parent_path();
  // The temporary name must fit in one directory entry even when the destination's name nearly
  // fills it: "." + name + ".tmp.XXXXXX" adds 12 bytes.
  std::string name = path.filename().string();
  name.resize(std::min<std::size_t>(name.size(), kMaxTemporaryStem));
  std::string pattern =
      (directory.empty() ? std::string() : directory.string() + "/") + "." + name + ".tmp.XXXXXX";
  int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw < 0) {
    if (refused_by_directory(errno)) return Replacement::NotPossible;
    return std::unexpected(SystemError::last());
  }
  UniqueFd fd(raw);
  auto fail = [&](SystemError error) -> std::expected<Replacement, SystemError> {
    ::unlink(pattern.c_str());
    return std::unexpected(error);
  };
  if (existing) {
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return fail(SystemError::last());
    if (made.st_uid != existing->st_uid || made.st_gid != existing->st_gid) {
      // Before fchmod: a change of owner clears the set-user-ID and set-group-ID bits.
      if (::fchown(fd.get(), existing->st_uid, existing->st_gid) != 0) {
        ::unlink(pattern.c_str());
        return Replacement::NotPossible;
      }
    }
  }
  mode_t mode = existing ? (existing->st_mode & 07777) : (0666 & ~current_umask());
  if (::fchmod(fd.get(), mode) != 0) return fail(SystemError::last());
  if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  if (::rename(pattern.c_str(), path.c_str()) != 0) return fail(SystemError::last());
  return Replacement::Done;
}

// Replaces a regular file (existing) or creates one (nullptr) through a rename where that is
// possible, and otherwise writes it in place.
std::expected<void, SystemError> replace_or_write_in_place(const std::filesystem::path& path,
                                                           std::span<const std::uint8_t> content,
                                                           const struct stat* existing) {
  auto replaced = write_by_rename(path, content, existing);
  if (!replaced) return std::unexpected(replaced.error());
  if (*replaced == Replacement::Done) return {};
  return write_in_place(path, content);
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(SystemError::last());
    return replace_or_write_in_place(path, content, nullptr);
  }
  if (!S_ISREG(st.st_mode)) return write_in_place(path, content);
  // A rename needs only the directory, so it would replace a file that create/truncate may not
  // open; such a file is refused with the error that opening it for writing gives.
  if (UniqueFd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      probe.get() < 0) {
    return std::unexpected(SystemError::last());
  }
  // A rename would give only this name the new content and leave the file's other hard links with
  // the old one; create/truncate writes the one file that all of them name.
  if (st.st_nlink > 1) return write_in_place(path, content);
  return replace_or_write_in_place(path, content, &st);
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

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string escape_controls(std::string_view text) { return escaped(text, false); }
std::string quote_text(std::string_view text) { return escaped(text, true); }

}  // namespace zoa
