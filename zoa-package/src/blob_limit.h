// The package operations with their limit on decoded blob bytes as an argument. The public
// operations pass kMaxPackageBlobBytes; tests pass small limits to show the refusals without
// building gigabytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zoa/package.h"

namespace zoa::package {

Result<std::vector<std::uint8_t>> write_package(const Application& app,
                                                std::uint64_t max_blob_bytes);
Result<Application> read_package(std::span<const std::uint8_t> file, std::uint64_t max_blob_bytes);
Result<Application> import_legacy(std::span<const std::uint8_t> file, std::uint64_t max_blob_bytes);

}  // namespace zoa::package
