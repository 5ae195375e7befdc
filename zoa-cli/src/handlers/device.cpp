// The device commands: probe a device, load a package and release an entry point, load a package
// and run host exchange calls. Each is one straight road through the device runtime; what it opens
// is released when it returns, the host session before the device.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "zoa/cli/handlers.h"
#include "zoa/driver.h"
#include "zoa/package.h"
#include "zoa/support/file.h"
#include "zoa/support/hash.h"
#include "zoa/support/log.h"

namespace zoa::cli {

// The handlers with the platform as a parameter, so that tests can run them against a device
// that is not there; the subcommands use the operating system.
namespace device_commands {

Result<> probe(const DeviceProbe& command, driver::Platform& platform);
Result<> load(const Load& command, driver::Platform& platform);
Result<> host_run(const HostRun& command, driver::Platform& platform);

}  // namespace device_commands

namespace {

// The log target for the load command's release messages.
constexpr std::string_view kTarget = "zoa_stack";

// Everything a load needs from disk, gathered so that every file is read and the package parsed
// before any device is opened.
struct LoadInputs {
  package::Application app;
  std::vector<std::uint8_t> bootloader;
  std::vector<std::uint8_t> configuration;
};

// Reads in a fixed order: the package is read and parsed first, then the bootloader, then the
// configuration. The first failure is returned alone.
Result<LoadInputs> read_inputs(const Path& package_path, const Path& bootloader_path,
                               const Path& configuration_path) {
  auto file = read_file(package_path);
  if (!file) return fail(file.error());
  auto app = package::Application::read(*file);
  if (!app) return fail(app.error());
  auto bootloader = read_file(bootloader_path);
  if (!bootloader) return fail(bootloader.error());
  auto configuration = read_file(configuration_path);
  if (!configuration) return fail(configuration.error());
  return LoadInputs{std::move(*app), std::move(*bootloader), std::move(*configuration)};
}

// Blocks signals, opens, initialises and configures the device, then loads the application.
Result<driver::Device> prepare_and_load(const LoadInputs& inputs, const std::string& device_path,
                                        std::uint32_t final_mark, driver::Platform& platform) {
  // Each step works on what the previous one set up, so the order is fixed. The first failing
  // step's error is returned and nothing after it runs. Signals are blocked before the device is
  // even opened.
  if (auto r = driver::block_device_interrupt_signals(platform); !r) return fail(r.error());
  auto device = driver::Device::open(device_path, platform);
  if (!device) return fail(device.error());
  if (auto r = device->initialize(); !r) return fail(r.error());
  if (auto r = device->replay_configuration(inputs.configuration); !r) return fail(r.error());
  auto loader = driver::Loader::create(*device, inputs.bootloader);
  if (!loader) return fail(loader.error());
  // final_mark is passed through unchanged: load supplies the command's final_mark, host_run the
  // package's startup mark.
  if (auto r = loader->load(inputs.app, final_mark); !r) return fail(r.error());
  return std::move(*device);
}

}  // namespace

namespace device_commands {

Result<> probe(const DeviceProbe& command, driver::Platform& platform) {
  auto device = driver::Device::open(command.device, platform);
  if (!device) return fail(device.error());
  // The four registers are read in the order of offsets. A failed read ends the probe before
  // anything is printed, so attach=PASS appears only after all four succeed.
  std::uint32_t values[4];
  const std::uint32_t offsets[4] = {driver::reg::ccsr, driver::reg::autoloader_status,
                                    driver::reg::first_mark, driver::reg::second_mark};
  for (int i = 0; i < 4; ++i) {
    auto value = device->read_config(offsets[i]);
    if (!value) return fail(value.error());
    values[i] = *value;
  }
  // ccsr and the autoloader status print whole as eight hex digits, while both marks are masked
  // with mark_mask first.
  fmt::print("ccsr=0x{:08x} autoloader=0x{:08x} gs1={} gs2={} attach=PASS\n", values[0], values[1],
             values[2] & driver::reg::mark_mask, values[3] & driver::reg::mark_mask);
  return {};
}

Result<> load(const Load& command, driver::Platform& platform) {
  auto inputs = read_inputs(command.package, command.bootloader, command.configuration);
  // The error is handed on as it is with std::unexpected, not passed through fail again.
  if (!inputs) return std::unexpected(inputs.error());
  auto device = prepare_and_load(*inputs, command.device, command.final_mark, platform);
  if (!device) return std::unexpected(device.error());

  const auto& entry_points = inputs->app.entry_points;
  const package::EntryPoint* entry = nullptr;
  // A named entry point must match exactly, and the first match in package order wins. With no
  // name, the first entry point is used.
  if (command.entry) {
    for (const auto& candidate : entry_points) {
      if (candidate.name == *command.entry) {
        entry = &candidate;
        break;
      }
    }
    // The name goes into the message as typed; Error::report escapes control characters when the
    // error is shown.
    if (entry == nullptr) return fail(fmt::format("unknown entry point {}", *command.entry));
  } else {
    if (entry_points.empty()) return fail("package has no entry point");
    entry = &entry_points.front();
  }

  // The host buffer is enabled before mark 1 is set, and setting mark 1 is what the log records as
  // releasing startup.
  if (auto r = device->write_config(driver::reg::host_buffer_control, driver::reg::host_buffer_enable);
      !r) {
    return fail(r.error());
  }
  if (auto r = device->set_mark(1); !r) return fail(r.error());
  log::info(kTarget, "application startup released", {log::text("entry", entry->name)});
  // Each external sync is one handshake on the second mark: wait_mark with 0, write 1, then
  // wait_mark with 0 again. Any timeout ends the command. Zero syncs skip the loop. The printed
  // releases count adds the startup release and is widened first, so 4294967295 syncs print
  // 4294967296 instead of wrapping to 0.
  for (std::uint32_t release = 0; release < entry->external_syncs; ++release) {
    if (auto r = device->wait_mark(driver::reg::second_mark, 0, driver::timing::mark_timeout); !r) {
      return fail(r.error());
    }
    if (auto r = device->write_config(driver::reg::second_mark, 1); !r) return fail(r.error());
    if (auto r = device->wait_mark(driver::reg::second_mark, 0, driver::timing::mark_timeout); !r) {
      return fail(r.error());
    }
    log::info(kTarget, "application external sync released",
              {log::integer("release", release), log::text("entry", entry->name)});
  }
  // The entry point's name comes from the package: escaped as in log values, it cannot split the line.
  fmt::print("tiles={} entry={} releases={} directLoad=PASS\n", inputs->app.tiles.size(),
             escape_controls(entry->name), static_cast<std::uint64_t>(entry->external_syncs) + 1);
  return {};
}

Result<> host_run(const HostRun& command, driver::Platform& platform) {
  auto file = read_file(command.package);
  if (!file) return fail(file.error());
  auto app = package::Application::read(*file);
  if (!app) return fail(app.error());
  package::HostExchange protocol = app->host_exchange;
  // A name given twice keeps its last path, because insert_or_assign overwrites; outputs below
  // follow the same rule.
  std::unordered_map<std::string, Path, SeededHash> inputs;
  for (const auto& [name, path] : command.input) inputs.insert_or_assign(name, path);
  std::unordered_map<std::string, Path, SeededHash> outputs;
  for (const auto& [name, path] : command.output) outputs.insert_or_assign(name, path);
  // All files are read before the device is touched, as in read_inputs.
  auto bootloader = read_file(command.bootloader);
  if (!bootloader) return fail(bootloader.error());
  auto configuration = read_file(command.configuration);
  if (!configuration) return fail(configuration.error());
  // protocol was copied out of the application before the application is moved here, so it stays
  // usable for the session.
  LoadInputs loaded{std::move(*app), std::move(*bootloader), std::move(*configuration)};

  // The loader's final mark comes from the package's startup_mark, not from a command option.
  auto device = prepare_and_load(loaded, command.device, protocol.startup_mark, platform);
  if (!device) return std::unexpected(device.error());
  // Declared after the device, so it is released first: its pages are detached while the device
  // is still open.
  auto session = driver::HostSession::create(*device, std::move(protocol));
  if (!session) return fail(session.error());
  // The session is started once, before any call is invoked.
  if (auto r = session->start(); !r) return fail(r.error());

  // Calls run in command-line order and may repeat. A call without an --input path is invoked with
  // empty input.
  for (const auto& name : command.calls) {
    std::vector<std::uint8_t> input;
    if (auto path = inputs.find(name); path != inputs.end()) {
      auto bytes = read_file(path->second);
      if (!bytes) return fail(bytes.error());
      input = std::move(*bytes);
    }
    auto output = session->invoke(name, input);
    if (!output) return fail(output.error());
    // Output goes to the call's --output file if one was named. Otherwise a nonempty output fails
    // the command and an empty one is dropped. Files written by earlier calls stay in place when a
    // later call fails.
    if (auto path = outputs.find(name); path != outputs.end()) {
      if (auto w = write_output(path->second, std::span<const std::uint8_t>(*output)); !w) {
        return fail(w.error());
      }
    } else if (!output->empty()) {
      return fail(fmt::format("call {} produced {} bytes without --output", name, output->size()));
    }
  }
  fmt::print("hostCalls={} directHostRun=PASS\n", loaded.app.entry_points.size());
  return {};
}

}  // namespace device_commands

// Each subcommand runs its handler against the driver's Linux platform.
Result<> run_device_probe(DeviceProbe command) {
  return device_commands::probe(command, driver::linux_platform());
}

Result<> run_load(Load command) { return device_commands::load(command, driver::linux_platform()); }

Result<> run_host_run(HostRun command) {
  return device_commands::host_run(command, driver::linux_platform());
}

}  // namespace zoa::cli
