#include "zoa/support/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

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

std::expected<void, SystemError> write_in_place(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> content) {
  // The path may be standard output itself (/dev/stdout, or a terminal or pipe that it is). Opening
  // it anew would put the content ahead of lines still buffered, and on a redirected regular file
  // would truncate what was printed and leave the next lines overwriting the content; so it goes
  // through the standard output stream, in order, as report lines do.
  struct stat target {}, out {};
  if (::stat(path.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
      target.st_dev == out.st_dev && target.st_ino == out.st_ino) {
    errno = 0;
    if (std::fwrite(content.data(), 1, content.size(), stdout) != content.size() ||
        std::fflush(stdout) != 0) {
      return std::unexpected(SystemError{errno ? errno : EIO});
    }
    return {};
  }
  // Another name for the same terminal (/dev/tty) still shows lines in the order written.
  std::fflush(stdout);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(SystemError::last());
  if (auto written = write_all(fd.get(), content); !written) return written;
  return fd.close();
}

// Writes beside the destination and renames over it, so that the destination is either the old file
// or the complete new one, never a partial file.
std::expected<void, SystemError> write_by_rename(const std::filesystem::path& path,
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
  if (raw < 0) return std::unexpected(SystemError::last());
  UniqueFd fd(raw);
  auto fail = [&](SystemError error) -> std::expected<void, SystemError> {
    ::unlink(pattern.c_str());
    return std::unexpected(error);
  };
  mode_t mode = existing ? (existing->st_mode & 07777) : (0666 & ~current_umask());
  if (::fchmod(fd.get(), mode) != 0) return fail(SystemError::last());
  if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
  if (auto closed = fd.close(); !closed) return fail(closed.error());
  if (::rename(pattern.c_str(), path.c_str()) != 0) return fail(SystemError::last());
  return {};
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(SystemError::last());
    return write_by_rename(path, content, nullptr);
  }
  if (S_ISREG(st.st_mode)) return write_by_rename(path, content, &st);
  return write_in_place(path, content);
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

}  // namespace zoa
