// "package-inspect" and "package-import-zoaimg".
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "manifest/manifest.h"
#include "zoa/cli/handlers.h"
#include "zoa/package.h"
#include "zoa/support/file.h"

namespace zoa::cli {

Result<> run_package_inspect(PackageInspect command) {
  auto file = read_file(command.package);
  if (!file) return fail(file.error());
  auto app = package::Application::read(*file);
  if (!app) return fail(app.error());

  // Below 2^29 blobs of below 2^29 bytes each: the sum cannot overflow 64 bits.
  std::uint64_t uncompressed = 0;
  for (const package::Blob& blob : app->blobs) uncompressed += blob.bytes.size();
  // The compiler text comes from the file: escaped as in log values, it cannot split the line.
  fmt::print(
      "compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} "
      "entries={}\n",
      escape_controls(app->compiler_version), app->tiles.size(), app->blobs.size(), uncompressed,
      app->inputs.size(), app->outputs.size(), app->weights.size(), app->entry_points.size());
  return {};
}

Result<> run_package_import_zoaimg(PackageImportZoaimg command) {
  auto image = read_file(command.image);
  if (!image) return fail(image.error());
  auto app = package::Application::import_zoaimg(*image);
  if (!app) return fail(app.error());

  auto manifest = read_file(command.manifest);
  if (!manifest) return fail(manifest.error());
  const std::string_view text(reinterpret_cast<const char*>(manifest->data()), manifest->size());
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  auto exchange = parse_host_manifest(text);
  if (!exchange) return std::unexpected(std::move(exchange.error()));
  app->host_exchange = std::move(*exchange);

  // Every host call is also an entry point that releases one external sync per phase.
  app->entry_points.clear();
  for (const package::HostCall& call : app->host_exchange.calls) {
    app->entry_points.push_back(package::EntryPoint{call.name, call.command, call.phases});
  }

  // The package is complete, validated and of a size the reader accepts before the output path
  // is touched, so a refused package leaves whatever the path held.
  auto bytes = app->write();
  if (!bytes) return fail(bytes.error());
  if (auto written = write_output(command.output, *bytes); !written) return fail(written.error());
  app->log_written();

  fmt::print("tiles={} blobs={} calls={} output={}\n", app->tiles.size(), app->blobs.size(),
             app->host_exchange.calls.size(), display_path(command.output));
  return {};
}

}  // namespace zoa::cli
