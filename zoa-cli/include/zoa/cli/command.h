// The parsed command line: one variant per subcommand, holding its arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zoa::cli {

using Path = std::filesystem::path;

struct KernelCompile {
  Path source;
  Path output_directory;
  // Set only when --name is given, so an empty name given on the command line stays distinct from
  // no name at all.
  std::optional<std::string> name;
  Path sdk;
  // The words after the first "--", each checked as UTF-8; no word before that "--" is ever taken
  // as a flag.
  std::vector<std::string> flags;
};
struct ObjectInspect {
  Path object;
};
struct ObjectLink {
  std::vector<Path> objects;
  Path output;
  // The command line reads it with parse_u32, so "0x4c000" and 311296 both give this default.
  std::uint32_t base = 0x4c000;
  std::string entry;
  // One pair per --symbol, in command-line order, each with a non-empty name and a value read by
  // parse_u32.
  std::vector<std::pair<std::string, std::uint32_t>> symbol;
};
struct ExchangePlan {
  std::uint16_t sender = 0;
  std::uint16_t receiver = 0;
  std::uint32_t count = 0;
  // Set only when -o is given; the command line refuses an empty path.
  std::optional<Path> output;
};
struct EncoderPlan {
  Path output;
  std::uint16_t tiles = 64;
};
struct EncoderReference {};
struct PackageInspect {
  Path package;
};
struct PackageImportZoaimg {
  Path image;
  Path manifest;
  Path output;
};
struct PackageRuntimeFixture {
  Path object;
  Path output;
  std::uint32_t tiles = 0;
};
struct PackageExchangeFixture {
  Path object;
  Path output;
  std::uint16_t pairs = 1;
  std::uint32_t count = 64;
  std::uint16_t receiver_base = 274;
  // A hidden flag that takes no value and may be given at most once.
  bool skip_worker_init = false;
};
struct DeviceProbe {
  std::string device = "/dev/zoa0";
};
struct Load {
  Path package;
  Path bootloader;
  Path configuration;
  std::uint32_t final_mark = 0;
  // Set only when --entry is given, even as an empty string.
  std::optional<std::string> entry;
  std::string device = "/dev/zoa0";
};
struct HostRun {
  Path package;
  Path bootloader;
  Path configuration;
  std::string device = "/dev/zoa0";
  // One pair per --input, in command-line order, each read from NAME=PATH with both sides
  // non-empty.
  std::vector<std::pair<std::string, Path>> input;
  std::vector<std::pair<std::string, Path>> output;
  std::vector<std::string> calls;
};

using Command = std::variant<KernelCompile, ObjectInspect, ObjectLink, ExchangePlan, EncoderPlan,
                             EncoderReference, PackageInspect, PackageImportZoaimg,
                             PackageRuntimeFixture, PackageExchangeFixture, DeviceProbe, Load,
                             HostRun>;

struct Arguments {
  Command command;
};

// The subcommand's name, as typed on the command line.
std::string_view command_name(const Command& command);

// Value parsers of the grammar; a failure is the message that the usage error carries.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);
std::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view text);
// Splits at the first "=", so "w=a=b" gives the name "w" and the path "a=b".
std::expected<std::pair<std::string, Path>, std::string> parse_named_path(std::string_view text);

}  // namespace zoa::cli
