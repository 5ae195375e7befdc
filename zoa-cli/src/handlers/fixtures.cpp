// "package-runtime-fixture" and "package-exchange-fixture".
#include "fixtures/fixtures.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "zoa/cli/handlers.h"
#include "zoa/elf.h"
#include "zoa/exchange.h"
#include "zoa/package.h"
#include "zoa/support/file.h"

namespace zoa::cli {
namespace {

Result<elf::LinkedImage> link_alone(const Path& object, const char* entry_symbol) {
  auto bytes = read_file(object);
  if (!bytes) return fail(bytes.error());
  const std::vector<std::vector<std::uint8_t>> objects{std::move(*bytes)};
  elf::LinkOptions options;
  options.image_base = fixtures::image_base;
  options.entry_symbol = entry_symbol;
  auto image = elf::link(objects, options);
  if (!image) return fail(image.error());
  return std::move(*image);
}

// The package is encoded and validated in full, and its size checked against the reader's limit,
// before the output path is touched, so a refused package leaves no file behind.
Result<> write_package(const package::Application& app, const Path& output) {
  const auto file = app.write();
  if (!file) return fail(file.error());
  if (auto written = write_output(output, *file); !written) return fail(written.error());
  app.log_written();
  return {};
}

}  // namespace

Result<> run_package_runtime_fixture(PackageRuntimeFixture command) {
  if (auto checked = fixtures::check_runtime_tile_count(command.tiles); !checked) {
    return std::unexpected(checked.error());
  }
  auto image = link_alone(command.object, fixtures::runtime_entry_symbol);
  if (!image) return std::unexpected(image.error());
  const std::size_t linked_bytes = image->bytes.size();
  const auto app = fixtures::runtime_fixture(std::move(*image), command.tiles);
  if (!app) return std::unexpected(app.error());
  if (auto written = write_package(*app, command.output); !written) return written;
  fmt::print("tiles={} linkedBytes={} blobs={} output={}\n", command.tiles, linked_bytes,
             app->blobs.size(), display_path(command.output));
  return {};
}

Result<> run_package_exchange_fixture(PackageExchangeFixture command) {
  const exchange::Topology topology = exchange::Topology::k410();
  // Every argument check and the lowering come before the object is read.
  const auto plan = fixtures::plan_exchange_fixture(topology, command.pairs, command.count,
                                                    command.receiver_base);
  if (!plan) return std::unexpected(plan.error());
  const auto image = link_alone(command.object, fixtures::exchange_entry_symbol);
  if (!image) return std::unexpected(image.error());
  const auto app = fixtures::exchange_fixture(topology, *plan, *image, command.skip_worker_init);
  if (!app) return std::unexpected(app.error());
  // Looked up before the file is written, so that nothing can fail once it exists.
  const auto receiver0_physical = topology.physical(command.receiver_base);
  if (!receiver0_physical) return fail(receiver0_physical.error());
  if (auto written = write_package(*app, command.output); !written) return written;

  fmt::print(
      "pairs={} count={} launches={} receiver0Logical={} receiver0Physical={} "
      "expectedFirst=0x{:08x} "
      "expectedLast=0x{:08x} output={}\n",
      command.pairs, command.count, plan->launches, command.receiver_base, *receiver0_physical,
      fixtures::exchange_fixture_value(0, 0),
      fixtures::exchange_fixture_value(0, command.count - 1), display_path(command.output));
  return {};
}

}  // namespace zoa::cli
