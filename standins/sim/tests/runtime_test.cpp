// The device runtime against the simulated device, in-process: a whole load and host session with
// every device check passing, and each injected fault surfacing as the runtime's error with
// nothing left attached or mapped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zoa/driver.h"
#include "zoa/sim/inputs.h"
#include "zoa/sim/platform.h"

namespace zoa::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

package::Application application(std::size_t tiles, std::size_t image_bytes) {
  package::Application app;
  for (std::size_t i = 0; i < tiles; ++i) {
    auto physical = static_cast<std::uint32_t>(200 + i);
    package::TileImage tile;
    tile.physical_tile = physical;
    tile.entry_point = 0x4C010;
    // Two segments with a gap, so that the image is more than one blob's bytes.
    auto first = app.add_blob(tile_bytes(physical, 4000));
    auto second = app.add_blob(tile_bytes(physical + 10000, image_bytes - 5000));
    tile.segments.push_back({0x4C010, 4000, first, 0, 4000, 5});
    tile.segments.push_back({static_cast<std::uint32_t>(0x4C010 + 5000),
                             static_cast<std::uint32_t>(image_bytes - 5000), second, 0,
                             static_cast<std::uint32_t>(image_bytes - 5000), 6});
    app.tiles.push_back(std::move(tile));
  }
  auto& host = app.host_exchange;
  host.startup_mark = 9;
  host.command_page = 4;
  host.command_offset = 8;
  host.pages = {{4, 64}, {2, 256}};
  host.attach_order = {2, 4};
  host.calls.push_back({"scale", 0xC0DE, 3, {{2, 16, 0, 8}}, {{2, 16, 0, 8}, {4, 8, 8, 4}}});
  app.entry_points.push_back({"main", 1, 0});
  return app;
}

std::vector<std::pair<std::uint32_t, Bytes>> images(const package::Application& app) {
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  for (const auto& tile : app.tiles) out.emplace_back(tile.physical_tile, app.tile_image(tile.physical_tile).value());
  return out;
}

struct DeviceRun {
  SimPlatform platform;
  std::string error;
  Bytes output;
};

// Opens, initialises, configures, loads and runs one call, as "host-run" does; stops at the first
// error and releases everything before returning.
void host_run(DeviceRun& run, const package::Application& app, std::uint32_t bootloader_bytes = 1024) {
  auto fail = [&](const driver::DriverError& e) { run.error = e.message(); };
  auto device = driver::Device::open("/dev/zoa0", run.platform);
  if (!device) return fail(device.error());
  if (auto r = device->initialize(); !r) return fail(r.error());
  if (auto r = device->replay_configuration(configuration_image({{0x2000, 0x00000C03}})); !r) {
    return fail(r.error());
  }
  {
    auto loader = driver::Loader::create(*device, bootloader_elf(bootloader_bytes));
    if (!loader) return fail(loader.error());
    if (auto r = loader->load(app, app.host_exchange.startup_mark); !r) return fail(r.error());
  }
  auto session = driver::HostSession::create(*device, app.host_exchange);
  if (!session) return fail(session.error());
  if (auto r = session->start(); !r) return fail(r.error());
  Bytes input = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  auto output = session->invoke("scale", input);
  if (!output) return fail(output.error());
  run.output = *output;
}

TEST(SimRuntime, LoadAndHostCallPassEveryDeviceCheck) {
  auto app = application(128, 30000);
  DeviceRun run;
  host_run(run, app, 3000);
  ASSERT_EQ(run.error, "");
  const SimDevice& device = run.platform.device();
  EXPECT_EQ(device.violations(), std::vector<std::string>{});
  EXPECT_EQ(device.compare_tiles(images(app)), std::vector<std::string>{});
  EXPECT_EQ(device.batches(), 2u);
  EXPECT_EQ(device.initial_sync_mark(), 9u);
  // The padded bootloader reached the autoloader word for word.
  Bytes bootloader = bootloader_elf(3000);
  bootloader.erase(bootloader.begin(), bootloader.begin() + 84);
  bootloader.resize(3072, 0);
  EXPECT_EQ(device.bootloader(), bootloader);
  // Three phases added 3 to each input byte; the command word (0xc0de at offset 8 of page 4) was
  // also raised by 3 in each byte before the device handed the page back.
  EXPECT_EQ(run.output, (Bytes{'d', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 0xE1, 0xC3, 0x03, 0x03}));
  EXPECT_EQ(device.phases(), 3u);
  // Everything released: pages detached before they were unmapped, the device closed last.
  EXPECT_EQ(run.platform.pinned_buffers(), 0u);
  EXPECT_FALSE(device.is_open());
}

TEST(SimRuntime, LoadsEveryWholeBatchCount) {
  for (std::size_t tiles : {64u, 2048u}) {
    SCOPED_TRACE(tiles);
    auto app = application(tiles, 16692);
    DeviceRun run;
    host_run(run, app);
    ASSERT_EQ(run.error, "");
    const SimDevice& device = run.platform.device();
    EXPECT_EQ(device.violations(), std::vector<std::string>{});
    EXPECT_EQ(device.batches(), tiles / 64);
    EXPECT_EQ(device.expected_tiles(), tiles);
    EXPECT_EQ(device.compare_tiles(images(app)), std::vector<std::string>{});
    // The autoloader was programmed with the tile count: what the trace shows of its two registers.
    std::vector<std::string> autoloader;
    for (const auto& entry : device.trace()) {
      if (entry.kind == TraceEntry::Kind::Write && (entry.key == 0x2068 || entry.key == 0x206C)) {
        autoloader.push_back(entry.text());
      }
    }
    std::string start = tiles == 64 ? "write 0x2068 <- 0x7f3f" : "write 0x2068 <- 0xfff3f";
    EXPECT_EQ(autoloader, (std::vector<std::string>{"write 0x2068 <- 0x0", "write 0x206c <- 0x2000400",
                                                    "write 0x2068 <- 0x10013f",
                                                    "write 0x206c <- 0x209c001", start}));
  }
}

// A device that writes over the whole transport buffer after each batch: every later batch still
// arrives with its header region and everything after its last frame zero.
TEST(SimRuntime, LoadsOverADeviceThatWritesTheTransportBetweenBatches) {
  for (std::uint8_t byte : {std::uint8_t{0xA5}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(int{byte});
    Config config;
    config.faults.scribble_transport = byte;
    auto app = application(192, 20000);
    DeviceRun run{SimPlatform(config), {}, {}};
    host_run(run, app);
    ASSERT_EQ(run.error, "");
    const SimDevice& device = run.platform.device();
    EXPECT_EQ(device.violations(), std::vector<std::string>{});
    EXPECT_EQ(device.batches(), 3u);
    EXPECT_EQ(device.compare_tiles(images(app)), std::vector<std::string>{});
  }
}

TEST(SimRuntime, InjectedFaultsBecomeRuntimeErrors) {
  struct Case {
    const char* faults;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"mailbox=0x40790000", "invalid device data: unexpected ZCU reset response"},
      {"request=start-monitoring:errno=5", "start monitoring: Input/output error (os error 5)"},
      {"autoloader@1", "device timeout: hardware autoloader"},
      {"autoloader@2", "device timeout: hardware autoloader"},
      {"first-mark@1",
       "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
       "observed 1"},
      {"first-mark@2",
       "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, "
       "observed 1"},
      {"first-mark@3",
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
       "observed 1"},
      {"first-mark@4",
       "device timeout: application initial sync: device timeout: HSP register 0x302c: "
       "expected 0, observed 9"},
      {"second-mark@1", "device timeout: HSP register 0x3030: expected 0, observed 1"},
      {"second-mark@3", "device timeout: HSP register 0x3030: expected 0, observed 1"},
      {"request=attach-host-buffer:errno=12", "attach host buffer: Cannot allocate memory (os error 12)"},
      {"request=attach-host-buffer@3:errno=12",
       "attach host buffer: Cannot allocate memory (os error 12)"},
      {"pinned@1=12", "allocate pinned host buffer: Cannot allocate memory (os error 12)"},
      {"pinned@3=12", "allocate pinned host buffer: Cannot allocate memory (os error 12)"},
      {"map=19", "map configuration BAR: No such device (os error 19)"},
  };
  auto app = application(128, 20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    Config config;
    auto parsed = parse_faults(c.faults);
    ASSERT_EQ(parsed.error, "");
    config.faults = parsed.faults;
    DeviceRun run{SimPlatform(config), {}, {}};
    host_run(run, app);
    EXPECT_EQ(run.error, c.error);
    // Whatever failed, nothing stays attached to freed memory and nothing stays mapped.
    EXPECT_EQ(run.platform.device().violations(), std::vector<std::string>{});
    EXPECT_EQ(run.platform.pinned_buffers(), 0u);
    EXPECT_FALSE(run.platform.device().is_open());
    if (std::string(c.faults).find("mark") != std::string::npos ||
        std::string(c.faults).find("autoloader") != std::string::npos) {
      // The deadline passed on the virtual clock only.
      EXPECT_GE(run.platform.elapsed(), std::chrono::seconds(2));
    }
  }
}

TEST(SimRuntime, PositiveRequestResultIsAFailure) {
  Config config;
  config.faults = parse_faults("request=notify-reset:result=1").faults;
  DeviceRun run{SimPlatform(config), {}, {}};
  host_run(run, application(64, 20000));
  EXPECT_TRUE(run.error.starts_with("notify reset: ")) << run.error;
  EXPECT_FALSE(run.platform.device().initialized());
}

}  // namespace
}  // namespace zoa::sim
