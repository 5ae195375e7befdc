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

// Writes complete content to `path`, with the outcome that create/truncate would have, made atomic
// where that is possible. A path that standard output already writes to gets the content through
// standard output, in order with the lines around it. A symbolic link that leads to an existing
// regular file counts as that file (found by opening the path, as create/truncate would) and stays
// a link. A regular file, or a path that names nothing, is written through a temporary file in the
// file's own directory that is renamed over it: a new file is created as create would create it,
// a replaced one keeps the old one's mode, owner, group and extended attributes (its ACL included).
// A failure, or SIGINT, SIGTERM or SIGHUP meanwhile, leaves the path as it was and no temporary
// file behind. An existing file that may not be opened for writing is refused with that error.
// Where a rename cannot give create/truncate's outcome (the directory refuses the temporary file,
// or is append-only or immutable; the owner, group, mode or an attribute cannot be kept; the file has other hard links; the rename
// is refused, as over a mounted file), and for any other path (a link to nothing, /dev/stdout, a
// pipe, a device), the path is opened with create/truncate and written in place. Call it only once
// the content is complete and valid.
std::expected<void, SystemError> write_output(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> content);
std::expected<void, SystemError> write_output(const std::filesystem::path& path,
                                              std::string_view content);

// A path as report lines show it: as escape_controls shows text, so that a report stays one line.
std::string display_path(const std::filesystem::path& path);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Text from inputs as it may reach a terminal: bytes that are not UTF-8 become U+FFFD, and control
// characters, which a terminal would act on (C0, DEL and C1, U+0080 to U+009F), become escapes:
// "\n", "\r", "\t", "\0", and otherwise "\u{" with the code point in hexadecimal and "}".
std::string escape_controls(std::string_view text);
// The same in double quotes, with '"' and '\' escaped too, as text log lines show text values.
std::string quote_text(std::string_view text);

}  // namespace zoa
