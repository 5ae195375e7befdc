// zoa-sim: inputs for runs on the simulated device, and a look at what the device received.
//
//   zoa-sim bootloader OUT [--bytes N] [--address A]
//       a bootloader ELF file: one loadable segment at A (default 0x4c000) with N bytes of file data
//       (default 1024; 0 gives a segment with memory but no file data); word k of the data is
//       0xb0070000 + k
//   zoa-sim config OUT [OFFSET=VALUE]...
//       a configuration image with these register writes, in order
//   zoa-sim package OUT DESCRIPTION
//       a package from a text description (see `package_usage` below)
//   zoa-sim dump STATE [--trace]
//       the simulated device's state file as text
//   zoa-sim check-tiles STATE PACKAGE
//       compares the tile memories in the state file with the package's tile images, byte for byte
//   zoa-sim poke STATE OFFSET=VALUE...
//       sets registers of the device in the state file (made when it does not exist)
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zoa/driver/registers.h"
#include "zoa/package.h"
#include "zoa/sim/device.h"
#include "zoa/sim/inputs.h"
#include "zoa/support/file.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace reg = zoa::driver::reg;

// Printed by die on any malformed command line, so it reaches standard error after the "zoa-sim: "
// prefix and the process exits with status 1.
constexpr const char* kUsage =
    "usage: zoa-sim bootloader OUT [--bytes N] [--address A]\n"
    "       zoa-sim config OUT [OFFSET=VALUE]...\n"
    "       zoa-sim package OUT DESCRIPTION\n"
    "       zoa-sim dump STATE [--trace]\n"
    "       zoa-sim check-tiles STATE PACKAGE\n"
    "       zoa-sim poke STATE OFFSET=VALUE...\n";

// Appended to kUsage when package gets the wrong argument count, and printed after the line number
// when a statement has the wrong word count or an unknown keyword.
constexpr const char* kPackageUsage =
    "package description, one statement a line ('#' starts a comment):\n"
    "  tiles N [FIRST]            N tiles, physical numbers FIRST, FIRST+1, ... (default 0)\n"
    "  image-bytes B              bytes of every tile image (default 20000)\n"
    "  tile-address TILE ADDRESS  that tile's image starts at ADDRESS (default 0x4c010)\n"
    "  entry NAME SYNCS [COMMAND] an entry point\n"
    "  startup MARK               the host exchange startup mark\n"
    "  page INDEX SIZE            a host page\n"
    "  attach INDEX...            the attach order\n"
    "  command PAGE OFFSET        where the command word goes\n"
    "  call NAME COMMAND PHASES   a host call\n"
    "  input CALL PAGE PAGE_OFFSET FILE_OFFSET SIZE\n"
    "  output CALL PAGE PAGE_OFFSET FILE_OFFSET SIZE\n"
    "Image byte i of physical tile t is byte i of a sequence seeded by t, so no two tiles match.\n";

// Marked noreturn so callers such as call_named and main can end on a die call without returning a
// value.
[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "zoa-sim: %s\n", text.c_str());
  std::exit(1);
}

// Reads decimal, or hexadecimal after a 0x or 0X prefix: "0x4c000" is parsed as "4c000" in base
// 16. A bare "0x", a sign, trailing text such as "12k", or a value past 64 bits all end the
// program with the offending text.
std::uint64_t number(std::string_view text) {
  int base = 10;
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
    die(fmt::format("bad number '{}'", text));
  }
  return value;
}

// A register offset or value: wider numbers are refused rather than cut to their low 32 bits.
std::uint32_t number32(std::string_view text) {
  // For example, "0x100000000" parses as a 64-bit number and is refused here.
  std::uint64_t value = number(text);
  if (value > 0xFFFFFFFF) die(fmt::format("bad number '{}' (beyond 32 bits)", text));
  return static_cast<std::uint32_t>(value);
}

void write(const std::string& path, const Bytes& bytes) {
  // Any failure from the file helper ends the program, with the path before the helper's error
  // text.
  if (auto r = zoa::write_output(path, bytes); !r) die(fmt::format("{}: {}", path, r.error().text()));
}

Bytes read(const std::string& path) {
  auto r = zoa::read_file(path);
  // A failed read ends the program, so callers always get the file's bytes.
  if (!r) die(fmt::format("{}: {}", path, r.error().text()));
  return *r;
}

int bootloader(const std::vector<std::string>& args) {
  // args[0] is OUT and the rest are flag/value pairs, so the count must be odd: {"b.elf",
  // "--bytes", "2048"} has three. An even count means a flag has no value. A repeated flag keeps
  // its last value.
  if (args.empty() || args.size() % 2 == 0) die(kUsage);
  std::uint64_t bytes = 1024;
  std::uint64_t address = zoa::driver::loader::bootloader_address;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--bytes") {
      bytes = number(args[i + 1]);
    } else if (args[i] == "--address") {
      address = number(args[i + 1]);
    } else {
      die(kUsage);
    }
  }
  // Checked before the narrowing casts below, so an oversized size or address is refused rather
  // than cut down.
  if (bytes > 0xFFFFFFFF || address > 0xFFFFFFFF) die("bootloader size or address beyond 32 bits");
  write(args[0], zoa::sim::bootloader_elf(static_cast<std::uint32_t>(bytes),
                                          static_cast<std::uint32_t>(address)));
  return 0;
}

int config(const std::vector<std::string>& args) {
  // args[0] is OUT. Each later argument is split at its first '=', so "0x2000=0xc03" becomes the
  // pair (0x2000, 0xc03). Writes keep command-line order, and no pairs at all gives an image with
  // no writes.
  if (args.empty()) die(kUsage);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos) die(kUsage);
    writes.emplace_back(number32(args[i].substr(0, eq)), number32(args[i].substr(eq + 1)));
  }
  write(args[0], zoa::sim::configuration_image(writes));
  return 0;
}

int package(const std::vector<std::string>& args) {
  // The description is read whole before any tile is built. Tile count, first number, image size
  // and per-tile addresses are only collected while reading, so their statements may come in any
  // order, and a repeated statement replaces the earlier one.
  if (args.size() != 2) die(std::string(kUsage) + kPackageUsage);
  std::ifstream in(args[1]);
  // A directory opens but cannot be read: without the look ahead it reads as an empty description.
  in.peek();
  if (!in || in.bad()) die(fmt::format("cannot read {}", args[1]));
  zoa::package::Application app;
  std::uint64_t tiles = 0, first = 0, image_bytes = 20000;
  std::map<std::uint64_t, std::uint64_t> addresses;
  auto& host = app.host_exchange;
  // Returns the first call with that name, so an input or output statement must come after the
  // call statement it names.
  auto call_named = [&](const std::string& name) -> zoa::package::HostCall& {
    for (auto& call : host.calls) {
      if (call.name == name) return call;
    }
    die(fmt::format("no call {}", name));
  };
  std::string line;
  for (int line_number = 1; std::getline(in, line); ++line_number) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    // Both bounds are inclusive and count the keyword itself.
    auto need = [&](std::size_t low, std::size_t high) {
      if (w.size() < low || w.size() > high) die(fmt::format("line {}: {}", line_number, kPackageUsage));
    };
    auto n = [&](std::size_t i) { return number(w[i]); };
    const std::string& key = w[0];
    if (key == "tiles") {
      need(2, 3);
      tiles = n(1);
      // A tiles statement without FIRST resets the first number to 0, even after an earlier FIRST.
      first = w.size() > 2 ? n(2) : 0;
    } else if (key == "image-bytes") {
      need(2, 2);
      image_bytes = n(1);
    } else if (key == "tile-address") {
      need(3, 3);
      addresses[n(1)] = n(2);
    } else if (key == "entry") {
      need(3, 4);
      // The optional COMMAND, or 0 when it is absent, comes before SYNCS in this initialiser.
      app.entry_points.push_back({w[1], w.size() > 3 ? static_cast<std::uint32_t>(n(3)) : 0,
                                  static_cast<std::uint32_t>(n(2))});
    } else if (key == "startup") {
      need(2, 2);
      host.startup_mark = static_cast<std::uint32_t>(n(1));
    } else if (key == "page") {
      need(3, 3);
      host.pages.push_back({static_cast<std::uint32_t>(n(1)), n(2)});
    } else if (key == "attach") {
      // Accepts up to 63 indices a line, and further attach lines append to the same order.
      need(2, 64);
      for (std::size_t i = 1; i < w.size(); ++i) host.attach_order.push_back(static_cast<std::uint32_t>(n(i)));
    } else if (key == "command") {
      need(3, 3);
      host.command_page = static_cast<std::uint32_t>(n(1));
      host.command_offset = n(2);
    } else if (key == "call") {
      need(4, 4);
      host.calls.push_back({w[1], static_cast<std::uint32_t>(n(2)), static_cast<std::uint32_t>(n(3)), {}, {}});
    } else if (key == "input" || key == "output") {
      need(6, 6);
      zoa::package::HostSlice slice{static_cast<std::uint32_t>(n(2)), n(3), n(4), n(5)};
      auto& call = call_named(w[1]);
      (key == "input" ? call.inputs : call.outputs).push_back(slice);
    } else {
      die(fmt::format("line {}: unknown statement {}\n{}", line_number, key, kPackageUsage));
    }
  }
  // Physical numbers run FIRST, FIRST+1, and so on: "tiles 3 100" gives 100, 101 and 102. Each
  // tile gets its own blob and one segment covering the whole image.
  for (std::uint64_t i = 0; i < tiles; ++i) {
    auto physical = static_cast<std::uint32_t>(first + i);
    auto blob = app.add_blob(zoa::sim::tile_bytes(physical, image_bytes));
    zoa::package::TileImage tile;
    tile.physical_tile = physical;
    // Looked up by physical number, so a tile-address naming a tile outside the range has no
    // effect.
    auto address = addresses.contains(physical) ? addresses[physical] : 0x4C010;
    tile.entry_point = static_cast<std::uint32_t>(address);
    tile.segments.push_back({static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(image_bytes),
                             blob, 0, static_cast<std::uint32_t>(image_bytes), 5});
    app.tiles.push_back(std::move(tile));
  }
  auto bytes = app.write();
  // Serialising the package can fail, and its message is printed as it stands.
  if (!bytes) die(bytes.error().message());
  write(args[0], *bytes);
  return 0;
}

zoa::sim::SimDevice load_state(const std::string& path) {
  zoa::sim::SimDevice device;
  std::string error;
  // A state file that cannot be loaded ends the program with the device's own error text.
  if (!device.load(path, error)) die(error);
  return device;
}

int dump(const std::vector<std::string>& args) {
  // Takes one or two arguments, and the second must be exactly "--trace".
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--trace")) die(kUsage);
  auto device = load_state(args[0]);
  fmt::print("state={}\n", zoa::sim::load_state_name(device.state()));
  // The two mark registers are shown through mark_mask, while the other registers are shown whole.
  fmt::print("ccsr=0x{:08x} autoloader=0x{:08x} gs1={} gs2={} 0x3044=0x{:x}\n", device.reg(reg::ccsr),
             device.reg(reg::autoloader_status), device.reg(reg::first_mark) & reg::mark_mask,
             device.reg(reg::second_mark) & reg::mark_mask, device.reg(reg::host_buffer_control));
  fmt::print("bootloader_blocks={} tiles_expected={} batches={} tiles_loaded={}\n",
             device.bootloader_blocks(), device.expected_tiles(), device.batches(), device.tiles().size());
  // The mark is optional, and "none" is printed when the device recorded none.
  if (auto mark = device.initial_sync_mark()) {
    fmt::print("initial_sync_mark={}\n", *mark);
  } else {
    fmt::print("initial_sync_mark=none\n");
  }
  fmt::print("second_mark_handshakes={} phases={}\n", device.second_mark_handshakes(), device.phases());
  fmt::print("violations={}\n", device.violations().size());
  for (const auto& text : device.violations()) fmt::print("violation: {}\n", text);
  if (args.size() == 2) {
    for (const auto& entry : device.trace()) fmt::print("{}\n", entry.text());
  }
  return 0;
}

int check_tiles(const std::vector<std::string>& args) {
  // Expected images follow the package's tile order. Every difference is printed and the status is
  // 1. Otherwise the count is printed and the status is 0.
  if (args.size() != 2) die(kUsage);
  auto device = load_state(args[0]);
  auto app = zoa::package::Application::read(read(args[1]));
  if (!app) die(fmt::format("{}: {}", args[1], app.error().message()));
  std::vector<std::pair<std::uint32_t, Bytes>> expected;
  for (const auto& tile : app->tiles) {
    auto image = app->tile_image(tile.physical_tile);
    // A tile whose image cannot be assembled ends the program rather than being counted as a
    // difference.
    if (!image) die(image.error().message());
    expected.emplace_back(tile.physical_tile, std::move(*image));
  }
  auto differences = device.compare_tiles(expected);
  for (const auto& text : differences) fmt::print("{}\n", text);
  if (!differences.empty()) return 1;
  fmt::print("tiles={} identical\n", expected.size());
  return 0;
}

int poke(const std::vector<std::string>& args) {
  if (args.size() < 2) die(kUsage);
  zoa::sim::SimDevice device;
  std::string error;
  // A file that cannot be opened starts a fresh device, while a file that opens but fails to load
  // ends the program.
  if (std::ifstream(args[0]).good() && !device.load(args[0], error)) die(error);
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos) die(kUsage);
    auto offset = number(args[i].substr(0, eq));
    // The offset is checked as a 64-bit value before the cast: 0x2002 is refused as unaligned.
    if (offset % 4 != 0 || offset >= zoa::sim::kWindowBytes) die(fmt::format("bad register {}", args[i]));
    // Pokes apply in argument order, so a repeated offset keeps its last value.
    device.set_reg(static_cast<std::uint32_t>(offset), number32(args[i].substr(eq + 1)));
  }
  // Saved once at the end, so any bad argument dies first and leaves the file untouched.
  if (!device.save(args[0], error)) die(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die(kUsage);
  std::string command = argv[1];
  // argv[1] picks the command, and the remaining arguments go to its handler, whose return value
  // becomes the exit status.
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "bootloader") return bootloader(args);
  if (command == "config") return config(args);
  if (command == "package") return package(args);
  if (command == "dump") return dump(args);
  if (command == "check-tiles") return check_tiles(args);
  if (command == "poke") return poke(args);
  // An unknown command ends here. Because die is noreturn, main needs no return after it.
  die(kUsage);
}
