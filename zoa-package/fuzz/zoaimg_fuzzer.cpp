// Legacy images from untrusted sources: the import never crashes, and what it accepts is valid:
// each tile's image has the checksum that its record names, each blob its own digest, and no
// image is stored twice.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "zoa/package.h"
#include "zoa/support/digest.h"

namespace {

std::uint32_t record_crc(std::span<const std::uint8_t> file, std::size_t tile) {
  const std::uint8_t* p = file.data() + 40 + 16 * tile + 12;  // the import has read it
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span file(data, size);
  auto app = zoa::package::Application::import_zoaimg(file);
  if (!app) return 0;
  if (!app->validate()) std::abort();
  for (std::size_t t = 0; t < app->tiles.size(); ++t) {
    const auto& bytes = app->blobs[app->tiles[t].segments.at(0).blob].bytes;
    if (::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())) != record_crc(file, t)) {
      std::abort();
    }
  }
  std::set<std::vector<std::uint8_t>> images;
  for (const auto& blob : app->blobs) {
    if (blob.digest != zoa::sha256(blob.bytes) || !images.insert(blob.bytes).second) std::abort();
  }
  return 0;
}
