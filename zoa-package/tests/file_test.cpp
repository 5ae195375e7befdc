#include <cstring>
#include <functional>
#include <random>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "blob_limit.h"
#include "fixtures.h"
#include "package.capnp.h"
#include "zoa/package.h"

namespace zoa::package {
namespace {

using testing::bytes_of;
namespace wire = schema;

std::vector<std::uint8_t> written(const Application& app) {
  auto bytes = app.write();
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

std::vector<std::uint8_t> serialise(capnp::MessageBuilder& message) {
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

// Rewrites a package message field by field, as a hand-made or damaged file would be.
std::vector<std::uint8_t> edited(const std::vector<std::uint8_t>& package,
                                 const std::function<void(wire::Application::Builder)>& edit) {
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(package.size() / 8);
  std::memcpy(words.begin(), package.data(), words.size() * 8);
  capnp::MallocMessageBuilder message;
  capnp::initMessageBuilderFromFlatArrayCopy(words, message);
  edit(message.getRoot<wire::Application>());
  return serialise(message);
}

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(engine());
  return out;
}

std::vector<std::uint8_t> zstd_frame(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3));
  return out;
}

capnp::Data::Reader data_of(const std::vector<std::uint8_t>& bytes) {
  return capnp::Data::Reader(bytes.data(), bytes.size());
}

TEST(PackageFile, RoundTripKeepsEveryFieldAndOrder) {
  const Application app = testing::valid_application();
  auto read = Application::read(written(app));
  ASSERT_TRUE(read) << read.error().message();
  testing::expect_same(app, *read);
  EXPECT_EQ(read->build_digest(), app.build_digest());
}

TEST(PackageFile, RoundTripOfAMultiSegmentMessage) {
  Application app;
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    const auto blob = app.add_blob(random_bytes(0x1000, tile));
    app.tiles.push_back(TileImage{tile, 0x4c010, 0, 0, {Segment{0x4c010, 0x1000, blob, 0, 0x1000, 7}}});
  }
  const auto bytes = written(app);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_GT(bytes[0], 0u) << "expected more than one segment";
  auto read = Application::read(bytes);
  ASSERT_TRUE(read) << read.error().message();
  testing::expect_same(app, *read);
}

TEST(PackageFile, EqualBlobsAreNeitherMergedNorReordered) {
  Application app = testing::valid_application();
  app.blobs.push_back(app.blobs[1]);
  auto read = Application::read(written(app));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->blobs.size(), 3u);
  EXPECT_EQ(read->blobs[2].bytes, app.blobs[1].bytes);
}

TEST(PackageFile, BlobCodecIsZstdOnlyWhenStrictlyShorter) {
  const auto compressible = testing::code_like(0x1000, 5);
  const auto noise = random_bytes(0x400, 9);
  Application app = testing::valid_application();
  app.blobs.clear();
  app.add_blob({});
  app.add_blob(compressible);
  app.add_blob(noise);
  app.tiles = {TileImage{1, 0, 0, 0, {}}};
  app.inputs.clear();
  app.outputs.clear();
  app.weights.clear();

  const auto bytes = written(app);
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / 8);
  std::memcpy(words.begin(), bytes.data(), words.size() * 8);
  capnp::FlatArrayMessageReader message(words);
  auto blobs = message.getRoot<wire::Application>().getBlobs();
  ASSERT_EQ(blobs.size(), 3u);

  // Nothing compresses to less than nothing.
  EXPECT_EQ(blobs[0].getCodec(), wire::BlobCodec::RAW);
  EXPECT_EQ(blobs[0].getUncompressedSize(), 0u);
  EXPECT_EQ(blobs[0].getData().size(), 0u);

  EXPECT_EQ(blobs[1].getCodec(), wire::BlobCodec::ZSTD);
  EXPECT_EQ(blobs[1].getUncompressedSize(), compressible.size());
  const auto frame = blobs[1].getData();
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), zstd_frame(compressible));

  EXPECT_EQ(blobs[2].getCodec(), wire::BlobCodec::RAW);
  const auto raw = blobs[2].getData();
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), noise);
  EXPECT_EQ(blobs[2].getSha256().size(), 32u);

  auto read = Application::read(bytes);
  ASSERT_TRUE(read) << read.error().message();
  testing::expect_same(app, *read);
}

TEST(PackageFile, WriteRefusesAnInvalidApplicationSilently) {
  testing::LogCapture capture;
  Application app;
  auto bytes = app.write();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "invalid package: application has no tiles");
  EXPECT_TRUE(capture.events().empty());
}

TEST(PackageFile, WriteRefusesTextsBeyondTheFormatLimit) {
  Application app = testing::valid_application();
  // With its NUL the text needs 2^29 bytes, one more than the format can count.
  app.compiler_version.assign((std::size_t{1} << 29) - 1, 'v');
  auto bytes = app.write();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, PackageErrorKind::Capnp);
  EXPECT_EQ(bytes.error().detail,
            "compiler_version has 536870911 bytes, beyond the format's limit");
}

TEST(PackageFile, WriteAndReadEvents) {
  const Application app = testing::valid_application();
  std::vector<std::uint8_t> bytes;
  {
    testing::LogCapture capture;
    bytes = written(app);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["message"], "writing application package");
    EXPECT_EQ(events[0]["tiles"], 2);
    EXPECT_EQ(events[0]["blobs"], 2);
    EXPECT_EQ(events[1]["message"], "encoded package blob");
    EXPECT_EQ(events[1]["blob"], 0);
    EXPECT_EQ(events[1]["raw_bytes"], 0x800);
    EXPECT_LT(events[1]["compressed_bytes"].get<int>(), 0x800);
    EXPECT_EQ(events[2]["blob"], 1);
    EXPECT_EQ(events[2]["raw_bytes"], 9);
    EXPECT_EQ(events[3]["message"], "application package written");
    EXPECT_EQ(events[3]["digest"], hex_digest(app.build_digest()));
  }
  testing::LogCapture capture;
  ASSERT_TRUE(Application::read(bytes));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"], "reading application package");
  EXPECT_EQ(events[1]["message"], "application package read");
  EXPECT_EQ(events[1]["tiles"], 2);
  EXPECT_EQ(events[1]["blobs"], 2);
  EXPECT_EQ(events[1]["compiler"], "test-compiler 1.2");
}

TEST(PackageFile, ReadIgnoresTrailingBytesAndAlignment) {
  auto bytes = written(testing::valid_application());
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_TRUE(Application::read(bytes));
  // The same file at an odd address.
  std::vector<std::uint8_t> shifted(bytes.size() + 1);
  std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
  auto read = Application::read(std::span(shifted).subspan(1));
  ASSERT_TRUE(read) << read.error().message();
  testing::expect_same(testing::valid_application(), *read);
}

TEST(PackageFile, ReadRefusesEveryCutOfTheStream) {
  const auto bytes = written(testing::valid_application());
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE(size);
    auto read = Application::read(std::span(bytes).first(size));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, PackageErrorKind::Capnp);
  }
}

std::vector<std::uint8_t> framed(std::vector<std::uint32_t> table, std::size_t body_words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : table) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  out.resize((out.size() + 7) / 8 * 8 + body_words * 8);
  return out;
}

TEST(PackageFile, ReadFramingAndStructureErrors) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
  } cases[] = {
      {"empty file", {}},
      // The stored value is the count minus one: 0xFFFFFFFF stands for no segments at all.
      {"segment count zero", framed({0xFFFFFFFF, 0}, 1)},
      {"512 segments", [] {
         std::vector<std::uint32_t> table(513, 0);
         table[0] = 511;
         return framed(table, 1);
       }()},
      {"more words than the traversal limit", framed({0, 8388609}, 1)},
      {"segment longer than the file", framed({0, 3}, 2)},
      // Root pointer of list kind where a struct is expected.
      {"root of the wrong kind", [] {
         auto f = framed({0, 1}, 1);
         f[8] = 1;
         return f;
       }()},
      // Root struct pointer whose offset points past the segment.
      {"root out of bounds", [] {
         auto f = framed({0, 1}, 1);
         f[8] = 0x40;
         f[12] = 1;
         return f;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = Application::read(c.file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, PackageErrorKind::Capnp) << read.error().message();
    EXPECT_EQ(read.error().causes().size(), 1u);
  }
}

TEST(PackageFile, ReadNullRootIsAnIncompatibleHeader) {
  auto read = Application::read(framed({0, 1}, 1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid package: incompatible package header");
}

TEST(PackageFile, ReadRefusesAMessageLargerThanTheLimit) {
  // The writer has no limit of its own; the reader's 64 MiB limit refuses the result.
  Application app = testing::valid_application();
  for (unsigned seed = 0; seed < 17; ++seed) app.blobs.push_back(Blob{{}, random_bytes(4 << 20, seed)});
  for (std::size_t i = 2; i < app.blobs.size(); ++i) app.blobs[i].digest = sha256(app.blobs[i].bytes);
  const auto bytes = written(app);
  ASSERT_GT(bytes.size(), std::size_t{64} << 20);
  auto read = Application::read(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PackageErrorKind::Capnp);
}

const std::string kNotUtf8 = "a\xff";

struct ReadCase {
  const char* name;
  std::function<void(wire::Application::Builder)> edit;
  std::string message;  // empty: reads
};

class ReadChecks : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadChecks, InTheirOrder) {
  static const auto package = written(testing::valid_application());
  const ReadCase& c = GetParam();
  auto read = Application::read(edited(package, c.edit));
  if (c.message.empty()) {
    EXPECT_TRUE(read) << read.error().message();
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

capnp::Text::Reader raw_text(const std::string& bytes) {
  return capnp::Text::Reader(bytes.data(), bytes.size());
}

const std::vector<std::uint8_t> kCompressible = testing::code_like(0x400, 3);
const std::vector<std::uint8_t> kFrame = zstd_frame(kCompressible);

// Replaces blob 1 by the zstd frame of kCompressible recorded with the given size.
std::function<void(wire::Application::Builder)> zstd_blob(std::uint64_t recorded) {
  return [recorded](wire::Application::Builder root) {
    auto blob = root.getBlobs()[1];
    blob.setCodec(wire::BlobCodec::ZSTD);
    blob.setData(data_of(kFrame));
    blob.setUncompressedSize(recorded);
    const auto digest = sha256(kCompressible);
    blob.setSha256(capnp::Data::Reader(digest.data(), digest.size()));
  };
}

const auto kUtf8Error = "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 1";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadChecks,
    ::testing::Values(
        ReadCase{"unchanged", [](auto) {}, ""},
        ReadCase{"schema_version", [](auto r) { r.setSchemaVersion(2); },
                 "invalid package: incompatible package header"},
        // The version is checked before the target is read.
        ReadCase{"schema_version_before_target",
                 [](auto r) {
                   r.setSchemaVersion(0);
                   r.setTarget(raw_text(kNotUtf8));
                 },
                 "invalid package: incompatible package header"},
        ReadCase{"target_not_utf8", [](auto r) { r.setTarget(raw_text(kNotUtf8)); }, kUtf8Error},
        ReadCase{"target", [](auto r) { r.setTarget("zoa22"); },
                 "invalid package: incompatible package header"},
        ReadCase{"tile_memory_base", [](auto r) { r.setTileMemoryBase(0x4c010); },
                 "invalid package: incompatible package header"},
        ReadCase{"tile_memory_size", [](auto r) { r.setTileMemorySize(0x9c001); },
                 "invalid package: incompatible package header"},
        ReadCase{"compiler_version_not_utf8",
                 [](auto r) { r.setCompilerVersion(raw_text(kNotUtf8)); }, kUtf8Error},
        // An unknown codec is refused before the blob's data or digest are looked at.
        ReadCase{"codec_2",
                 [](auto r) {
                   auto blob = r.getBlobs()[0];
                   blob.setCodec(static_cast<wire::BlobCodec>(2));
                   blob.setSha256(capnp::Data::Reader());
                 },
                 "unknown schema enum value: enumerant 2 is not defined by the schema"},
        // A new blob content passes its own digest check; only the build digest then differs.
        ReadCase{"zstd_exact_size", zstd_blob(0x400), "invalid package: build digest mismatch"},
        ReadCase{"zstd_decodes_to_more_bytes_than_recorded", zstd_blob(0x3ff),
                 "I/O error: Destination buffer is too small"},
        ReadCase{"zstd_recorded_size_beyond_bound", zstd_blob(std::uint64_t{1} << 29),
                 "invalid package: blob uncompressed size 536870912 is beyond the limit of "
                 "536870911 bytes"},
        ReadCase{"zstd_recorded_size_huge", zstd_blob(~std::uint64_t{0}),
                 "invalid package: blob uncompressed size 18446744073709551615 is beyond the "
                 "limit of 536870911 bytes"},
        ReadCase{"zstd_garbage",
                 [](auto r) {
                   auto blob = r.getBlobs()[1];
                   blob.setCodec(wire::BlobCodec::ZSTD);
                   blob.setUncompressedSize(9);
                 },
                 "I/O error: Unknown frame descriptor"},
        ReadCase{"raw_data_changed",
                 [](auto r) { r.getBlobs()[1].setData(capnp::Data::Reader(kFrame.data(), 9)); },
                 "invalid package: blob digest mismatch"},
        ReadCase{"sha256_31_bytes",
                 [](auto r) {
                   auto blob = r.getBlobs()[1];
                   std::vector<std::uint8_t> digest(blob.getSha256().begin(), blob.getSha256().end());
                   digest.pop_back();
                   blob.setSha256(data_of(digest));
                 },
                 "invalid package: blob digest mismatch"},
        ReadCase{"sha256_33_bytes",
                 [](auto r) {
                   auto blob = r.getBlobs()[1];
                   std::vector<std::uint8_t> digest(blob.getSha256().begin(), blob.getSha256().end());
                   digest.push_back(0);
                   blob.setSha256(data_of(digest));
                 },
                 "invalid package: blob digest mismatch"},
        ReadCase{"sha256_empty", [](auto r) { r.getBlobs()[1].setSha256(capnp::Data::Reader()); },
                 "invalid package: blob digest mismatch"},
        ReadCase{"binding_name_not_utf8",
                 [](auto r) { r.getOutputs()[0].setName(raw_text(kNotUtf8)); }, kUtf8Error},
        ReadCase{"binding_dtype_not_utf8",
                 [](auto r) { r.getWeights()[0].setDtype(raw_text(kNotUtf8)); }, kUtf8Error},
        ReadCase{"call_name_not_utf8",
                 [](auto r) { r.getHostExchange().getCalls()[0].setName(raw_text(kNotUtf8)); },
                 kUtf8Error},
        ReadCase{"entry_name_not_utf8",
                 [](auto r) { r.getEntryPoints()[1].setName(raw_text(kNotUtf8)); }, kUtf8Error},
        // Validation comes before the build digest.
        ReadCase{"invalid_model_and_wrong_digest",
                 [](auto r) {
                   r.getTiles()[1].setPhysicalTile(7);
                   r.setBuildDigest(capnp::Data::Reader());
                 },
                 "invalid package: duplicate physical tile 7"},
        ReadCase{"build_digest_empty", [](auto r) { r.setBuildDigest(capnp::Data::Reader()); },
                 "invalid package: build digest mismatch"},
        ReadCase{"covered_field_changed", [](auto r) { r.getTiles()[0].getSegments()[0].setFlags(0); },
                 "invalid package: build digest mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PackageFile, ZstdBlobsOfRecordedOrLargerSizeRead) {
  // A zstd blob decoding to fewer bytes than recorded is taken as decoded; with the build digest
  // recomputed, such a package reads.
  for (std::uint64_t recorded : {std::uint64_t{0x400}, std::uint64_t{0x10000}}) {
    SCOPED_TRACE(recorded);
    Application app = testing::valid_application();
    app.blobs[1] = Blob{sha256(kCompressible), kCompressible};
    app.tiles[0].segments[1].blob_offset = 0;
    const auto digest = app.build_digest();
    auto bytes = edited(written(app), [&](wire::Application::Builder root) {
      zstd_blob(recorded)(root);
      root.setBuildDigest(capnp::Data::Reader(digest.data(), digest.size()));
    });
    auto read = Application::read(bytes);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->blobs[1].bytes, kCompressible);
  }
}

TEST(PackageFile, DecodedBlobBytesAreBoundedAcrossThePackage) {
  // valid_application's blobs hold 0x800 + 9 bytes. Whatever the writer accepts, the reader reads.
  const Application app = testing::valid_application();
  const std::uint64_t total = 0x809;
  ASSERT_TRUE(write_package(app, total));
  const auto package = written(app);
  auto read = read_package(package, total);
  EXPECT_TRUE(read) << read.error().message();

  testing::LogCapture capture;
  auto refused = write_package(app, total - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid package: blobs of 2057 bytes are beyond the package limit of 2056 bytes");
  EXPECT_TRUE(capture.events().empty());

  // The reader counts what a blob may decode to before it allocates: a zstd blob by its
  // recorded size, which may be larger than what its frame holds.
  Application small = testing::valid_application();
  small.blobs[1] = Blob{sha256(kCompressible), kCompressible};
  small.tiles[0].segments[1].blob_offset = 0;
  const auto claims_more = edited(written(small), zstd_blob(0x10000));
  const struct {
    const char* name;
    const std::vector<std::uint8_t>& file;
    std::uint64_t limit;
    std::string message;  // empty: reads
  } cases[] = {
      {"raw blobs at the limit", package, total, ""},
      {"raw blobs one byte over", package, total - 1,
       "invalid package: blobs decode to more than the package limit of 2056 bytes"},
      {"recorded size fits", claims_more, 0x10800, ""},
      {"recorded size counts, not the frame's", claims_more, 0x107ff,
       "invalid package: blobs decode to more than the package limit of 67583 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_package(c.file, c.limit);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

TEST(PackageFile, ReadRefusesFramesThatClaimMoreThanThePackageLimit) {
  // Three frames of 1 KiB each claim 512 MiB: the third passes the per-blob bound but not the
  // package's, and is refused before anything is allocated for it.
  Application app = testing::valid_application();
  for (int i = 0; i < 3; ++i) app.blobs.push_back(Blob{sha256(kCompressible), kCompressible});
  const auto bytes = edited(written(app), [](wire::Application::Builder root) {
    for (unsigned i = 2; i < 5; ++i) {
      auto blob = root.getBlobs()[i];
      blob.setCodec(wire::BlobCodec::ZSTD);
      blob.setUncompressedSize(kMaxBlobBytes);
      blob.setData(data_of(kFrame));
    }
  });
  auto read = Application::read(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "invalid package: blobs decode to more than the package limit of " +
                std::to_string(kMaxPackageBlobBytes) + " bytes");
}

// A pointer of a struct as the format sees it, to put lists there that this writer never makes.
template <typename Builder>
capnp::AnyPointer::Builder pointer(Builder record, unsigned index) {
  return capnp::AnyStruct::Builder(std::move(record)).getPointerSection()[index];
}

TEST(PackageFile, ReadRefusesListsOfRecordsTheMessageCannotHold) {
  // A list of zero-size records takes one tag word whatever its count, and the format reads each
  // element as a default record: a few bytes could make the model take gigabytes. The count is
  // refused when the records, at the schema's size, could not fit in the message.
  using Edit = std::function<capnp::AnyPointer::Builder(wire::Application::Builder)>;
  const struct {
    const char* name;
    Edit target;
    unsigned count;
    std::string message;  // empty: not refused by the count (the read goes on to its next check)
  } cases[] = {
      {"blobs", [](auto r) { return pointer(r, 2); }, 1'000'000, "1000000 blob records"},
      {"tiles", [](auto r) { return pointer(r, 3); }, 1'000'000, "1000000 tile records"},
      {"segments", [](auto r) { return pointer(r.getTiles()[1], 0); }, 1'000'000,
       "1000000 segment records"},
      {"inputs", [](auto r) { return pointer(r, 4); }, 1'000'000, "1000000 binding records"},
      {"weights", [](auto r) { return pointer(r, 6); }, 1'000'000, "1000000 binding records"},
      {"region slices", [](auto r) { return pointer(r.getOutputs()[0], 3); }, 1'000'000,
       "1000000 region slice records"},
      {"host pages", [](auto r) { return pointer(r.getHostExchange(), 0); }, 1'000'000,
       "1000000 host page records"},
      {"host calls", [](auto r) { return pointer(r.getHostExchange(), 2); }, 1'000'000,
       "1000000 host call records"},
      {"host call outputs", [](auto r) { return pointer(r.getHostExchange().getCalls()[0], 2); },
       1'000'000, "1000000 host slice records"},
      {"entry points", [](auto r) { return pointer(r, 8); }, 1'000'000,
       "1000000 entry point records"},
      // Two short records fit easily: the list is read, and only the changed content is noticed.
      {"few short entry points", [](auto r) { return pointer(r, 8); }, 2,
       "invalid package: build digest mismatch"},
  };
  static const auto package = written(testing::valid_application());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = edited(package, [&](wire::Application::Builder root) {
      c.target(root).initAsListOfAnyStruct(0, 0, c.count);
    });
    auto read = Application::read(bytes);
    ASSERT_FALSE(read);
    if (c.count > 2) {
      EXPECT_EQ(read.error().kind, PackageErrorKind::Capnp);
      EXPECT_NE(read.error().message().find("message claims " + c.message + ", more than"),
                std::string::npos)
          << read.error().message();
    } else {
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace zoa::package
