// zoa-pkgseal: completes a package message written by hand (for example with
// `capnp convert text:binary package.capnp Application`), so that tests can describe packages as
// Cap'n Proto text without computing digests.
//   zoa-pkgseal [--compress] INPUT OUTPUT      "-" is standard input or output.
// Each blob with an empty sha256 gets the digest of its decoded bytes; with --compress every raw
// blob is stored as a zstd frame; an empty buildDigest gets the build digest of the content.
// Whatever the input already holds is kept, so damaged fields stay damaged.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "package.capnp.h"
#include "zoa/package.h"

namespace {

namespace wire = zoa::package::schema;
using zoa::package::Application;

// The blob's bytes as the reader decodes them. A frame that does not decode (the tests damage
// some on purpose) stands for its stored bytes: the reader refuses it before any digest matters.
std::vector<std::uint8_t> decoded(wire::Blob::Reader blob) {
  const auto data = blob.getData();
  if (blob.getCodec() != wire::BlobCodec::ZSTD) return {data.begin(), data.end()};
  std::vector<std::uint8_t> out(std::min<std::uint64_t>(blob.getUncompressedSize(), 64 << 20));
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), data.begin(), data.size());
  if (ZSTD_isError(n)) return {data.begin(), data.end()};
  out.resize(n);
  return out;
}

std::string text(capnp::Text::Reader t) { return std::string(t.begin(), t.size()); }

std::vector<zoa::package::Binding> bindings(capnp::List<wire::Binding>::Reader list) {
  std::vector<zoa::package::Binding> out;
  for (auto b : list) {
    zoa::package::Binding binding{text(b.getName()), text(b.getDtype()), {}, {}};
    for (auto d : b.getShape()) binding.shape.push_back(d);
    for (auto s : b.getSlices()) {
      binding.slices.push_back({s.getTile(), s.getTileAddress(), s.getFileOffset(), s.getSize()});
    }
    out.push_back(std::move(binding));
  }
  return out;
}

std::vector<zoa::package::HostSlice> host_slices(capnp::List<wire::HostSlice>::Reader list) {
  std::vector<zoa::package::HostSlice> out;
  for (auto s : list) out.push_back({s.getPage(), s.getPageOffset(), s.getFileOffset(), s.getSize()});
  return out;
}

// The model as the package reader would build it, without any of its checks.
Application model_of(wire::Application::Reader root) {
  Application app;
  app.compiler_version = text(root.getCompilerVersion());
  for (auto blob : root.getBlobs()) {
    auto bytes = decoded(blob);
    app.blobs.push_back({zoa::sha256(bytes), std::move(bytes)});
  }
  for (auto t : root.getTiles()) {
    zoa::package::TileImage tile{t.getPhysicalTile(), t.getEntryPoint(), t.getCommandAddress(),
                                 t.getDiagnosticAddress(), {}};
    for (auto s : t.getSegments()) {
      tile.segments.push_back({s.getAddress(), s.getMemorySize(), s.getBlobIndex(), s.getBlobOffset(),
                               s.getFileSize(), s.getFlags()});
    }
    app.tiles.push_back(std::move(tile));
  }
  app.inputs = bindings(root.getInputs());
  app.outputs = bindings(root.getOutputs());
  app.weights = bindings(root.getWeights());
  auto h = root.getHostExchange();
  auto& x = app.host_exchange;
  x.startup_mark = h.getStartupMark();
  x.command_page = h.getCommandPage();
  x.command_offset = h.getCommandOffset();
  for (auto p : h.getPages()) x.pages.push_back({p.getIndex(), p.getSize()});
  for (auto i : h.getAttachOrder()) x.attach_order.push_back(i);
  for (auto c : h.getCalls()) {
    x.calls.push_back({text(c.getName()), c.getCommand(), c.getPhases(), host_slices(c.getInputs()),
                       host_slices(c.getOutputs())});
  }
  for (auto e : root.getEntryPoints()) {
    app.entry_points.push_back({text(e.getName()), e.getCommand(), e.getExternalSyncs()});
  }
  return app;
}

std::vector<std::uint8_t> read_all(const std::string& path) {
  if (path == "-") return {std::istreambuf_iterator<char>(std::cin), {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
  bool compress = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--compress") compress = true;
    else paths.push_back(argv[i]);
  }
  if (paths.size() != 2) {
    std::cerr << "usage: zoa-pkgseal [--compress] INPUT OUTPUT\n";
    return 2;
  }
  try {
    const auto input = read_all(paths[0]);
    kj::Array<capnp::word> words = kj::heapArray<capnp::word>(input.size() / 8);
    std::memcpy(words.begin(), input.data(), words.size() * 8);
    capnp::MallocMessageBuilder message;
    capnp::initMessageBuilderFromFlatArrayCopy(words, message);
    auto root = message.getRoot<wire::Application>();

    for (auto blob : root.getBlobs()) {
      if (compress && blob.getCodec() == wire::BlobCodec::RAW) {
        const auto data = blob.getData();
        std::vector<std::uint8_t> raw(data.begin(), data.end());
        std::vector<std::uint8_t> frame(ZSTD_compressBound(raw.size()));
        frame.resize(ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 3));
        blob.setCodec(wire::BlobCodec::ZSTD);
        blob.setUncompressedSize(raw.size());
        blob.setData(capnp::Data::Reader(frame.data(), frame.size()));
      }
      if (blob.getSha256().size() == 0) {
        const auto digest = zoa::sha256(decoded(blob.asReader()));
        blob.setSha256(capnp::Data::Reader(digest.data(), digest.size()));
      }
    }
    if (root.getBuildDigest().size() == 0) {
      const auto digest = model_of(root.asReader()).build_digest();
      root.setBuildDigest(capnp::Data::Reader(digest.data(), digest.size()));
    }

    const auto flat = capnp::messageToFlatArray(message);
    const auto bytes = flat.asBytes();
    if (paths[1] == "-") {
      std::fwrite(bytes.begin(), 1, bytes.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::ofstream out(paths[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.begin()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + paths[1]);
  } catch (const std::exception& e) {
    std::cerr << "zoa-pkgseal: " << e.what() << "\n";
    return 1;
  } catch (const kj::Exception& e) {
    std::cerr << "zoa-pkgseal: " << e.getDescription().cStr() << "\n";
    return 1;
  }
  return 0;
}
