#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zoa/cli/handlers.h"
#include "zoa/elf.h"
#include "zoa/support/digest.h"
#include "zoa/support/file.h"

namespace zoa::cli {
namespace {

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

Result<std::vector<std::uint8_t>> read_input(const Path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(Error::from(bytes.error()).context("read " + display_path(path)));
  return std::move(*bytes);
}

// The source's file stem; a path that ends in "." or ".." names no file, and so gives the empty name.
std::string kernel_name_from(const Path& source) {
  if (source.filename() == "." || source.filename() == "..") return "";
  return lossy_utf8(source.stem().string());
}

}  // namespace

Result<> run_kernel_compile(KernelCompile command) {
  // A name is joined to the output directory as it is; one holding "/" would put the build files
  // somewhere else (an absolute path, or one climbing out with ".."), so it is refused up front.
  if (command.name && command.name->find('/') != std::string::npos) {
    return fail(fmt::format("invalid kernel name \"{}\": a kernel name must not contain \"/\"", *command.name));
  }
  const std::string name = command.name ? *command.name : kernel_name_from(command.source);
  const auto toolchain = elf::Toolchain::from_sdk(command.sdk);
  auto artifact = toolchain.compile(command.source, command.output_directory, name, command.flags);
  if (!artifact) return fail(artifact.error());
  auto summary = artifact->inspect();
  if (!summary) return fail(summary.error());
  print_line("object=" + display_path(artifact->object));
  print_line("metadata=" + display_path(artifact->metadata));
  auto digest = artifact->digest();
  if (!digest) return fail(digest.error());
  print_line("sha256=" + to_hex(*digest));
  // Symbol names come from the object: escaped as in log values, none can split the line.
  std::vector<std::string> defined;
  defined.reserve(summary->defined_symbols.size());
  for (const std::string& symbol : summary->defined_symbols) defined.push_back(escape_controls(symbol));
  print_line("defined=" + fmt::format("{}", fmt::join(defined, ",")));
  print_line("relocations=[" + fmt::format("{}", fmt::join(summary->relocation_types, ", ")) + "]");
  return {};
}

Result<> run_object_inspect(ObjectInspect command) {
  auto bytes = read_input(command.object);
  if (!bytes) return std::unexpected(bytes.error());
  auto summary = elf::inspect_object(*bytes);
  if (!summary) return fail(summary.error());
  // Printed as it is written: the text lists every name at each symbol that names it, and can be many
  // times the size of the object.
  elf::write_json(*summary, [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  std::fputc('\n', stdout);
  return {};
}

Result<> run_object_link(ObjectLink command) {
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(command.objects.size());
  for (const Path& path : command.objects) {
    auto bytes = read_input(path);
    if (!bytes) return std::unexpected(bytes.error());
    objects.push_back(std::move(*bytes));
  }
  elf::LinkOptions options;
  options.image_base = command.base;
  options.entry_symbol = command.entry;
  for (const auto& [name, value] : command.symbol) options.externals.insert_or_assign(name, value);
  auto image = elf::link(objects, options);
  if (!image) return fail(image.error());
  if (auto written = write_output(command.output, image->bytes); !written) return fail(written.error());
  print_line(fmt::format("base=0x{:x} entry=0x{:x} bytes={} symbols={}", image->base, image->entry,
                         image->bytes.size(), image->symbols.size()));
  return {};
}

}  // namespace zoa::cli
