#include <cstring>
#include <functional>
#include <random>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <fmt/format.h>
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
    // The bytes are not a file yet: "written" is for the caller, once they are in place.
    auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["message"], "writing application package");
    EXPECT_EQ(events[0]["tiles"], 2);
    EXPECT_EQ(events[0]["blobs"], 2);
    EXPECT_EQ(events[1]["message"], "encoded package blob");
    EXPECT_EQ(events[1]["blob"], 0);
    EXPECT_EQ(events[1]["raw_bytes"], 0x800);
    EXPECT_LT(events[1]["compressed_bytes"].get<int>(), 0x800);
    EXPECT_EQ(events[2]["blob"], 1);
    EXPECT_EQ(events[2]["raw_bytes"], 9);
    app.log_written();
    events = capture.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3]["message"], "application package written");
    EXPECT_EQ(events[3]["digest"], hex_digest(app.build_digest()));
    EXPECT_EQ(events[3].size(), 2u) << events[3];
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

// The message's length in words as its segment table gives it.
std::uint64_t message_words(const std::vector<std::uint8_t>& file) {
  const auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, file.data() + at, 4);
    return value;
  };
  std::uint64_t words = 0;
  for (std::uint32_t i = 0; i <= u32(0); ++i) words += u32(4 + 4 * i);
  return words;
}

TEST(PackageFile, WriteRefusesAMessageLargerThanTheReaderLimit) {
  // Incompressible blobs of 68 MiB in all: a message the reader could not read back is refused
  // with its size, and nothing is made.
  Application app = testing::valid_application();
  for (unsigned seed = 0; seed < 17; ++seed) app.add_blob(random_bytes(4 << 20, seed));
  auto bytes = app.write();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, PackageErrorKind::Capnp);
  EXPECT_TRUE(bytes.error().detail.starts_with("message of "));
  EXPECT_TRUE(bytes.error().detail.ends_with(
      " words is larger than the reader's limit of 8388608 words"))
      << bytes.error().detail;
}

TEST(PackageFile, WriterAndReaderShareTheExactMessageLimit) {
  // Whatever the writer accepts under a limit, the reader accepts under the same limit, and one
  // word less refuses both with the message's size. Once the records pass the first segment,
  // pointers between segments cost landing pads: only the finished message knows its size.
  const auto many_tiles = [] {
    Application app;
    const auto blob = app.add_blob(bytes_of("code"));
    for (std::uint32_t tile = 0; tile < 2000; ++tile) {
      app.tiles.push_back(TileImage{tile, 0x4c010, 0, 0, {Segment{0x4c010, 4, blob, 0, 4, 5}}});
    }
    return app;
  };
  const struct {
    const char* name;
    Application app;
    bool segments;  // the message spans more than one segment
  } cases[] = {
      {"one segment", testing::valid_application(), false},
      {"many segments", many_tiles(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = written(c.app);
    ASSERT_GE(file.size(), 8u);
    EXPECT_EQ(file[0] > 0, c.segments);
    const std::uint64_t words = message_words(file);
    const std::string refusal = "Cap'n Proto error: message of " + std::to_string(words) +
                                " words is larger than the reader's limit of " +
                                std::to_string(words - 1) + " words";

    auto at_limit = write_package(c.app, kMaxPackageBlobBytes, words);
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(*at_limit, file);
    auto read = read_package(file, kMaxPackageBlobBytes, words);
    ASSERT_TRUE(read) << read.error().message();
    testing::expect_same(c.app, *read);

    auto refused = write_package(c.app, kMaxPackageBlobBytes, words - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), refusal);
    auto unread = read_package(file, kMaxPackageBlobBytes, words - 1);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().message(), refusal);
  }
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

// One zstd frame of the bytes at level 3 that does not declare its content size, as a streaming
// compressor writes it.
std::vector<std::uint8_t> unsized_frame(const std::vector<std::uint8_t>& bytes) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 0);
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  out.resize(ZSTD_compress2(context.get(), out.data(), out.size(), bytes.data(), bytes.size()));
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

std::vector<std::uint8_t> joined(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PackageFile, ZstdDataWithoutTheRecordedSizeInItsHeader) {
  // Data whose first frame does not declare the recorded size decodes as one call into a buffer
  // of the recorded size would: every frame in turn, at most the recorded size, fewer accepted.
  // Blobs of a few KiB and of MiBs, which take different ways through the reader.
  const auto small = testing::code_like(0x1000, 7);
  const auto large = testing::code_like(3 << 20, 8);
  // A skippable frame: its magic, its length, and as many bytes that decode to nothing.
  const std::vector<std::uint8_t> skippable{0x50, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 1, 2, 3};
  const std::vector<std::uint8_t> head(small.begin(), small.begin() + 0x100);
  const std::vector<std::uint8_t> tail(small.begin() + 0x100, small.end());
  const auto small_frame = unsized_frame(small);
  const auto large_frame = unsized_frame(large);
  const struct {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint64_t recorded;
    const std::vector<std::uint8_t>& content;
    std::string error;  // empty: reads as `content`
  } cases[] = {
      {"small, recorded size", small_frame, small.size(), small, ""},
      {"small, recorded size larger", small_frame, 4 * small.size(), small, ""},
      {"small, recorded size smaller", small_frame, small.size() - 1, small,
       "I/O error: Destination buffer is too small"},
      {"large, recorded size", large_frame, large.size(), large, ""},
      {"large, recorded size larger", large_frame, 2 * large.size(), large, ""},
      {"large, recorded size smaller", large_frame, large.size() - 1, large,
       "I/O error: Destination buffer is too small"},
      // The first frame declares its own size, which is not the recorded one.
      {"two frames", joined(zstd_frame(head), unsized_frame(tail)), small.size(), small, ""},
      {"skippable frame first", joined(skippable, small_frame), small.size(), small, ""},
      {"cut short", std::vector<std::uint8_t>(small_frame.begin(), small_frame.end() - 3),
       small.size(), small, "I/O error: Src size is incorrect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Application app = testing::valid_application();
    app.blobs[1] = Blob{sha256(c.content), c.content};
    app.tiles[0].segments[1].blob_offset = 0;
    const auto digest = app.build_digest();
    const auto bytes = edited(written(app), [&](wire::Application::Builder root) {
      auto blob = root.getBlobs()[1];
      blob.setCodec(wire::BlobCodec::ZSTD);
      blob.setData(data_of(c.data));
      blob.setUncompressedSize(c.recorded);
      root.setBuildDigest(capnp::Data::Reader(digest.data(), digest.size()));
    });
    auto read = Application::read(bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_TRUE(read->blobs[1].bytes == c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(PackageFile, DecodedBlobBytesAreBoundedAcrossThePackage) {
  // valid_application's blobs hold 0x800 + 9 bytes. Whatever the writer accepts, the reader reads.
  const Application app = testing::valid_application();
  const std::uint64_t total = 0x809;
  ASSERT_TRUE(write_package(app, total, kTraversalLimitWords));
  const auto package = written(app);
  auto read = read_package(package, total, kTraversalLimitWords);
  EXPECT_TRUE(read) << read.error().message();

  testing::LogCapture capture;
  auto refused = write_package(app, total - 1, kTraversalLimitWords);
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
    auto result = read_package(c.file, c.limit, kTraversalLimitWords);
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

TEST(PackageFile, ReadRefusesMoreRecordsThanAFullSizeMessageCouldHold) {
  // A list of zero-size records takes one tag word whatever its count, and the format reads each
  // element as a default record. Each list is charged at the schema's record size, with its tag
  // word, against the reader's limit: the first count whose list alone passes the limit at full
  // size is refused before anything is allocated for it, and a count that fits is read.
  using Edit = std::function<capnp::AnyPointer::Builder(wire::Application::Builder)>;
  const struct {
    const char* name;
    Edit target;
    std::uint64_t record_words;  // data words and pointers of the schema's record
    const char* what;
  } cases[] = {
      {"blobs", [](auto r) { return pointer(r, 2); }, 4, "blob"},
      {"tiles", [](auto r) { return pointer(r, 3); }, 3, "tile"},
      {"segments", [](auto r) { return pointer(r.getTiles()[1], 0); }, 4, "segment"},
      {"inputs", [](auto r) { return pointer(r, 4); }, 4, "binding"},
      {"weights", [](auto r) { return pointer(r, 6); }, 4, "binding"},
      {"region slices", [](auto r) { return pointer(r.getOutputs()[0], 3); }, 3, "region slice"},
      {"host pages", [](auto r) { return pointer(r.getHostExchange(), 0); }, 2, "host page"},
      {"host calls", [](auto r) { return pointer(r.getHostExchange(), 2); }, 4, "host call"},
      {"host call outputs", [](auto r) { return pointer(r.getHostExchange().getCalls()[0], 2); }, 4,
       "host slice"},
      {"entry points", [](auto r) { return pointer(r, 8); }, 2, "entry point"},
  };
  static const auto package = written(testing::valid_application());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With its tag word, one word more than the limit.
    const std::uint64_t count = (kTraversalLimitWords + c.record_words - 1) / c.record_words;
    const auto bytes = edited(package, [&](wire::Application::Builder root) {
      c.target(root).initAsListOfAnyStruct(0, 0, static_cast<unsigned>(count));
    });
    auto read = Application::read(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, PackageErrorKind::Capnp);
    EXPECT_TRUE(read.error().detail.starts_with(
        fmt::format("message claims {} {} records, more than its remaining ", count, c.what)))
        << read.error().detail;
  }
  // 100,000 entry points fit at full size, though not in this message's few hundred words: the
  // list is read, and only the changed content is noticed.
  const auto bytes = edited(package, [](wire::Application::Builder root) {
    pointer(root, 8).initAsListOfAnyStruct(0, 0, 100'000);
  });
  auto read = Application::read(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid package: build digest mismatch");
}

// A message of one segment written word by word, for encodings that this writer never makes:
// struct list elements shorter than the schema's records. Every object is appended after the
// pointer that refers to it. A pointer holds its kind in bits 0-1 (0 struct, 1 list), the offset
// in words from its end to the object in bits 2-31, then a struct's data words and pointers, or
// a list's element size (2 bytes, 7 structs behind a tag word) and its length in elements or,
// for structs, in words.
class WordMessage {
 public:
  // Word 0 is the root pointer.
  WordMessage() : words_(1) {}

  // Appends `count` zero words and returns the index of the first.
  std::size_t object(std::size_t count) {
    const std::size_t at = words_.size();
    words_.resize(at + count);
    return at;
  }
  // The pointer at `from` to a struct of the given sections at `to`.
  void point_to_struct(std::size_t from, std::size_t to, std::uint16_t data,
                       std::uint16_t pointers) {
    words_[from] = offset(from, to) | sections(data, pointers);
  }
  // A composite list of `count` elements of the given sections, pointed to from `from`; returns
  // the index of the first element.
  std::size_t struct_list(std::size_t from, std::uint32_t count, std::uint16_t data,
                          std::uint16_t pointers) {
    const std::uint64_t element = std::uint64_t{data} + pointers;
    const std::size_t tag = object(1 + count * element);
    words_[tag] = std::uint64_t{count} << 2 | sections(data, pointers);
    words_[from] = offset(from, tag) | 1 | std::uint64_t{7} << 32 | (count * element) << 35;
    return tag + 1;
  }
  // A list of bytes (Data, or Text with its NUL) pointed to from `from`.
  void bytes(std::size_t from, std::span<const std::uint8_t> content, bool text = false) {
    const std::size_t size = content.size() + (text ? 1 : 0);
    const std::size_t at = object((size + 7) / 8);
    std::memcpy(byte_at(at), content.data(), content.size());
    words_[from] = offset(from, at) | 1 | std::uint64_t{2} << 32 | std::uint64_t{size} << 35;
  }
  void text(std::size_t from, std::string_view content) {
    bytes(from, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
          true);
  }
  // A value in the data section that starts at word `at`, by its slot in units of its width.
  void u32(std::size_t at, unsigned slot, std::uint32_t value) {
    std::memcpy(byte_at(at) + 4 * slot, &value, 4);
  }
  void u64(std::size_t at, unsigned slot, std::uint64_t value) { words_[at + slot] = value; }

  // The file: the segment table of one segment, then the words.
  std::vector<std::uint8_t> file() const {
    std::vector<std::uint8_t> out(8 + 8 * words_.size());
    const auto size = static_cast<std::uint32_t>(words_.size());
    std::memcpy(out.data() + 4, &size, 4);
    std::memcpy(out.data() + 8, words_.data(), 8 * words_.size());
    return out;
  }

 private:
  static std::uint64_t offset(std::size_t from, std::size_t to) {
    return std::uint64_t{static_cast<std::uint32_t>(to - from - 1)} << 2;
  }
  static std::uint64_t sections(std::uint16_t data, std::uint16_t pointers) {
    return std::uint64_t{data} << 32 | std::uint64_t{pointers} << 48;
  }
  std::uint8_t* byte_at(std::size_t word) {
    return reinterpret_cast<std::uint8_t*>(words_.data() + word);
  }
  std::vector<std::uint64_t> words_;
};

// A package of `model` whose header, compiler version and build digest are written in full and
// whose lists `lists` writes, given the message and the root's first pointer.
using WriteLists = std::function<void(WordMessage&, std::size_t)>;

std::vector<std::uint8_t> word_package(const Application& model, const WriteLists& lists) {
  WordMessage m;
  const std::size_t root = m.object(12);
  m.point_to_struct(0, root, 2, 10);
  m.u32(root, 0, kSchemaVersion);
  m.u32(root, 1, kTileMemoryBase);
  m.u32(root, 2, kTileMemorySize);
  const std::size_t pointers = root + 2;
  if (!model.compiler_version.empty()) m.text(pointers + 0, model.compiler_version);
  m.text(pointers + 1, kTarget);
  lists(m, pointers);
  const auto digest = model.build_digest();
  m.bytes(pointers + 9, digest);
  return m.file();
}

// One tile with no segments, physical tile 3: the smallest valid model.
void one_tile(WordMessage& m, std::size_t pointers) {
  m.u32(m.struct_list(pointers + 3, 1, 2, 1), 0, 3);
}

struct CompactCase {
  const char* name;
  Application model;
  WriteLists lists;
};

std::vector<CompactCase> compact_cases() {
  std::vector<CompactCase> cases;
  {
    // 176 bytes: no compiler version, a tile of one data word (its physical tile) and the entry
    // points in one tag word.
    Application app;
    app.compiler_version.clear();
    app.tiles.push_back(TileImage{3, 0, 0, 0, {}});
    app.entry_points.resize(10);
    cases.push_back({"ten entry points of no words", std::move(app), [](WordMessage& m, auto p) {
                       m.u32(m.struct_list(p + 3, 1, 1, 0), 0, 3);
                       m.struct_list(p + 8, 10, 0, 0);
                     }});
  }
  {
    Application app;
    app.tiles.push_back(TileImage{3, 0, 0, 0, {}});
    for (std::uint32_t i = 0; i < 1000; ++i) app.entry_points.push_back(EntryPoint{"", i, i % 3});
    cases.push_back({"a thousand entry points of one data word", std::move(app),
                     [](WordMessage& m, auto p) {
                       one_tile(m, p);
                       const std::size_t first = m.struct_list(p + 8, 1000, 1, 0);
                       for (std::uint32_t i = 0; i < 1000; ++i) {
                         m.u32(first + i, 0, i);
                         m.u32(first + i, 1, i % 3);
                       }
                     }});
  }
  {
    // Blobs without their data words' codec (raw), tiles without the command and diagnostic
    // addresses, segments without blob offset and flags.
    const auto model = [] {
      Application app;
      app.add_blob(bytes_of("abcdefgh"));
      app.tiles.push_back(TileImage{5, 0x4c010, 0, 0, {Segment{0x4c010, 8, 0, 0, 8, 0}}});
      app.tiles.push_back(TileImage{
          6, 0x4c020, 0, 0, {Segment{0x4c020, 4, 0, 0, 0, 0}, Segment{0x4d000, 0, 0, 0, 0, 0}}});
      return app;
    };
    cases.push_back({"blobs, tiles and segments of fewer data words", model(),
                     [model](WordMessage& m, auto p) {
                       const Application app = model();
                       const std::size_t blob = m.struct_list(p + 2, 1, 1, 2);
                       m.u64(blob, 0, app.blobs[0].bytes.size());
                       m.bytes(blob + 1, app.blobs[0].digest);
                       m.bytes(blob + 2, app.blobs[0].bytes);
                       const std::size_t tiles = m.struct_list(p + 3, 2, 1, 1);
                       for (std::size_t t = 0; t < 2; ++t) {
                         const TileImage& tile = app.tiles[t];
                         m.u32(tiles + 2 * t, 0, tile.physical_tile);
                         m.u32(tiles + 2 * t, 1, tile.entry_point);
                         const auto count = static_cast<std::uint32_t>(tile.segments.size());
                         const std::size_t segments = m.struct_list(tiles + 2 * t + 1, count, 2, 0);
                         for (std::uint32_t k = 0; k < count; ++k) {
                           const Segment& segment = tile.segments[k];
                           m.u32(segments + 2 * k, 0, segment.address);
                           m.u32(segments + 2 * k, 1, segment.memory_size);
                           m.u32(segments + 2 * k, 2, static_cast<std::uint32_t>(segment.blob));
                           m.u32(segments + 2 * k, 3, segment.file_size);
                         }
                       }
                     }});
  }
  {
    // An input with slices of one data word (no file offset, no size), a weight of its name and
    // type alone (no shape, no slices).
    Application app;
    app.tiles.push_back(TileImage{3, 0, 0, 0, {}});
    app.inputs.push_back(
        Binding{"x", "f32", {}, {RegionSlice{3, 0x50000, 0, 0}, RegionSlice{3, 0x50100, 0, 0}}});
    app.weights.push_back(Binding{"w", "i8", {}, {}});
    cases.push_back({"bindings and region slices of fewer words", std::move(app),
                     [](WordMessage& m, auto p) {
                       one_tile(m, p);
                       const std::size_t input = m.struct_list(p + 4, 1, 0, 4);
                       m.text(input + 0, "x");
                       m.text(input + 1, "f32");
                       const std::size_t slices = m.struct_list(input + 3, 2, 1, 0);
                       m.u32(slices, 0, 3);
                       m.u32(slices, 1, 0x50000);
                       m.u32(slices + 1, 0, 3);
                       m.u32(slices + 1, 1, 0x50100);
                       const std::size_t weight = m.struct_list(p + 6, 1, 0, 2);
                       m.text(weight + 0, "w");
                       m.text(weight + 1, "i8");
                     }});
  }
  {
    // A host exchange of one data word (no command offset) and no attach order, calls without
    // outputs, host slices of one data word (page alone).
    Application app;
    app.tiles.push_back(TileImage{3, 0, 0, 0, {}});
    app.host_exchange.startup_mark = 7;
    app.host_exchange.command_page = 1;
    app.host_exchange.pages = {HostPage{1, 64}, HostPage{2, 0}};
    app.host_exchange.calls.push_back(HostCall{"go", 5, 2, {HostSlice{2, 0, 0, 0}}, {}});
    app.host_exchange.calls.push_back(HostCall{"", 0, 0, {}, {}});
    cases.push_back({"host exchange, calls and host slices of fewer words", std::move(app),
                     [](WordMessage& m, auto p) {
                       one_tile(m, p);
                       const std::size_t exchange = m.object(1 + 3);
                       m.point_to_struct(p + 7, exchange, 1, 3);
                       m.u32(exchange, 0, 7);
                       m.u32(exchange, 1, 1);
                       const std::size_t pages = m.struct_list(exchange + 1, 2, 2, 0);
                       m.u32(pages, 0, 1);
                       m.u64(pages, 1, 64);
                       m.u32(pages + 2, 0, 2);
                       const std::size_t calls = m.struct_list(exchange + 3, 2, 1, 2);
                       m.text(calls + 1, "go");
                       m.u32(calls, 0, 5);
                       m.u32(calls, 1, 2);
                       m.u32(m.struct_list(calls + 2, 1, 1, 0), 0, 2);
                     }});
  }
  return cases;
}

TEST(PackageFile, CompactEncodingsReadAsTheirFullSizeForm) {
  // The format lets a struct list's elements be shorter than the schema's record; the fields past
  // an element's end read as their defaults. Each case is a valid compact message of a model:
  // it reads back to that model, as the writer's full-size message of the same model does.
  for (const CompactCase& c : compact_cases()) {
    SCOPED_TRACE(c.name);
    const auto compact = word_package(c.model, c.lists);
    const auto full = written(c.model);
    ASSERT_LT(compact.size(), full.size());
    auto read = Application::read(compact);
    ASSERT_TRUE(read) << read.error().message();
    testing::expect_same(c.model, *read);
    auto read_full = Application::read(full);
    ASSERT_TRUE(read_full) << read_full.error().message();
    testing::expect_same(*read_full, *read);
  }
}

TEST(PackageFile, CompactEncodingsAreBoundedByTheirFullSize) {
  // A thousand entry points of no words in a message of a few dozen words: at full size they take
  // 2,001 words and the tile before them 4, so the model fits a limit of 2,005 words, not 2,004.
  Application app;
  app.tiles.push_back(TileImage{3, 0, 0, 0, {}});
  app.entry_points.resize(1000);
  const auto file = word_package(app, [](WordMessage& m, std::size_t p) {
    one_tile(m, p);
    m.struct_list(p + 8, 1000, 0, 0);
  });
  ASSERT_LT(file.size(), 8u * 40);
  auto read = read_package(file, kMaxPackageBlobBytes, 2005);
  ASSERT_TRUE(read) << read.error().message();
  testing::expect_same(app, *read);
  auto refused = read_package(file, kMaxPackageBlobBytes, 2004);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cap'n Proto error: message claims 1000 entry point records, more than its remaining "
            "2000 words can hold");
}

}  // namespace
}  // namespace zoa::package
