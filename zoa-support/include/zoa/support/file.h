// Whole-file reading, and the one output writer that every output file of the program goes through.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "zoa/support/error.h"

namespace zoa {

// No input of this program is meaningful beyond this size (a package message is bounded at 64 MiB,
// a tile's memory window at 624 KiB); a larger file, or an endless one such as /dev/zero, is
// refused as "File too large" instead of being read until memory runs out.
inline constexpr std::uint64_t kMaxInputFileBytes = std::uint64_t{1} << 30;

std::expected<std::vector<std::uint8_t>, SystemError> read_file(
    const std::filesystem::path& path, std::uint64_t limit = kMaxInputFileBytes);

// Writes complete content to `path`. A path that names a regular file or nothing is written through a
// temporary file in the same directory that is renamed over it, so a failure leaves the path as it
// was and no file behind; any other path (a symbolic link, /dev/stdout, a pipe, a device) is opened
// with create/truncate and written in place. Call it only once the content is complete and valid.
std::expected<void, SystemError> write_output(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> content);
std::expected<void, SystemError> write_output(const std::filesystem::path& path,
                                              std::string_view content);

// A path as report lines show it: bytes that are not valid UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace zoa
