// The package operations with their limits as arguments: decoded blob bytes and, for the package
// file, the reader's limit on message words. The public operations pass kMaxPackageBlobBytes and
// kTraversalLimitWords; tests pass small limits to show the refusals without building gigabytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zoa/package.h"

namespace zoa::package {

Result<std::vector<std::uint8_t>> write_package(const Application& app,
                                                std::uint64_t max_blob_bytes,
                                                std::uint64_t max_message_words);
Result<Application> read_package(std::span<const std::uint8_t> file, std::uint64_t max_blob_bytes,
                                 std::uint64_t max_message_words);
Result<Application> import_legacy(std::span<const std::uint8_t> file, std::uint64_t max_blob_bytes);

}  // namespace zoa::package
