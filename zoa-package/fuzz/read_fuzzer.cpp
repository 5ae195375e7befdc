// Package files from untrusted sources: reading never crashes, and whatever reads back also writes,
// reads again to the same build digest, and yields every tile's image. The one exception is a
// model that the writer must refuse: a compact message may hold records at less than their full
// size, and the writer's full-size message of the same model can then pass the reader's limit.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zoa/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto app = zoa::package::Application::read(std::span(data, size));
  if (!app) return 0;
  auto bytes = app->write();
  if (!bytes) {
    const auto& error = bytes.error();
    const bool too_large = error.kind == zoa::package::PackageErrorKind::Capnp &&
                           error.detail.starts_with("message of ");
    if (too_large) return 0;
    std::abort();
  }
  auto again = zoa::package::Application::read(*bytes);
  if (!again || again->build_digest() != app->build_digest()) std::abort();
  for (const auto& tile : app->tiles) {
    if (!tile.segments.empty() && !app->tile_image(tile.physical_tile)) std::abort();
  }
  return 0;
}
