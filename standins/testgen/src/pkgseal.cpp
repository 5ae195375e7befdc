// zoa-pkgseal: completes a package message written by hand (for example with
// `capnp convert text:binary package.capnp Application`), so that tests can describe packages as
// Cap'n Proto text without computing digests.
//   zoa-pkgseal [--compress | --compress-unsized] INPUT OUTPUT    "-" is standard input or output.
// Each blob with an empty sha256 gets the digest of its decoded bytes; with --compress every raw
// blob is stored as a zstd frame, with --compress-unsized as a frame that does not declare its
// content size (as a streaming compressor writes one); an empty buildDigest gets the build digest
// of the content. Whatever the input already holds is kept, so damaged fields stay damaged.
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "package.capnp.h"
#include "zoa/package.h"

namespace {

namespace wire = zoa::package::schema;
using zoa::package::Application;

// The digest of the blob's bytes as the reader decodes them, decoded piece by piece so that a
// blob of hundreds of MiB costs no more than a piece. A frame that does not decode within the
// recorded size (the tests damage some on purpose) stands for its stored bytes: the reader
// refuses it before any digest matters.
zoa::Sha256Digest digest_of(wire::Blob::Reader blob) {
  const auto data = blob.getData();
  const auto stored = [&] { return zoa::sha256(std::span(data.begin(), data.size())); };
  if (blob.getCodec() != wire::BlobCodec::ZSTD) return stored();
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  // The reader decodes in one call, which takes a frame of any window.
  ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                         ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
  std::vector<std::uint8_t> piece(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{data.begin(), data.size(), 0};
  zoa::Sha256 hash;
  std::uint64_t total = 0;
  std::size_t pending = 0;  // 0 between frames
  do {
    ZSTD_outBuffer out{piece.data(), piece.size(), 0};
    pending = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(pending)) return stored();
    total += out.pos;
    if (total > blob.getUncompressedSize()) return stored();
    hash.update(std::span(piece.data(), out.pos));
    // Input used up in the middle of a frame: the frame is cut short.
    if (out.pos < out.size && in.pos == in.size && pending != 0) return stored();
  } while (in.pos < in.size || pending != 0);
  return hash.finish();
}

// One zstd frame of the bytes at level 3, with or without the content size in its header.
std::vector<std::uint8_t> compressed(std::span<const std::uint8_t> raw, bool declare_size) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(raw.size()));
  const std::size_t n =
      ZSTD_compress2(context.get(), frame.data(), frame.size(), raw.data(), raw.size());
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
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
  // The build digest covers the blobs' digests, not their bytes.
  for (auto blob : root.getBlobs()) app.blobs.push_back({digest_of(blob), {}});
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
  bool declare_size = true;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--compress") {
      compress = true;
    } else if (arg == "--compress-unsized") {
      compress = true;
      declare_size = false;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) {
    std::cerr << "usage: zoa-pkgseal [--compress | --compress-unsized] INPUT OUTPUT\n";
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
        const auto frame = compressed(std::span(data.begin(), data.size()), declare_size);
        blob.setCodec(wire::BlobCodec::ZSTD);
        blob.setUncompressedSize(data.size());
        blob.setData(capnp::Data::Reader(frame.data(), frame.size()));
      }
      if (blob.getSha256().size() == 0) {
        const auto digest = digest_of(blob.asReader());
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
