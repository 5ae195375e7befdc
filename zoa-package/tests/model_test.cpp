/*
 * Tests for the package model: blob storage keyed by SHA-256 digest, the default values of
 * `Application` and `HostExchange`, rebuilding a tile's memory image from its segments, and the
 * text forms of `PackageError`. Blobs come from `add_blob`, and tiles are pushed straight into
 * `app.tiles`. `tile_image` then finds a tile by its physical number and builds a flat byte image
 * from the segments' blob ranges. These tests call `tile_image` without validating first, so
 * `tile_image` must refuse bad segments on its own.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "zoa/package.h"

namespace zoa::package {
namespace {

using testing::bytes_of;

// `add_blob` returns the index of the blob that holds the content. New content is appended at the
// next free index, and content already stored returns its first index without appending, so three
// distinct contents give indices 0, 1 and 2.
TEST(AddBlob, StoresEachContentOnceByDigest) {
  Application app;
  EXPECT_EQ(app.add_blob(bytes_of("abc")), 0u);
  EXPECT_EQ(app.add_blob(bytes_of("xyz")), 1u);
  EXPECT_EQ(app.add_blob(bytes_of("abc")), 0u);
  // The empty byte string is a blob like any other, with the digest of no bytes.
  EXPECT_EQ(app.add_blob({}), 2u);
  EXPECT_EQ(app.add_blob({}), 2u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[0].bytes, bytes_of("abc"));
  EXPECT_EQ(app.blobs[0].digest, sha256(bytes_of("abc")));
  EXPECT_EQ(hex_digest(app.blobs[2].digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The blob is pushed by hand with a recorded digest that does not match its bytes. `add_blob`
// matches on that recorded digest alone, so adding "claimed" returns index 0, and the stored bytes
// stay "actual".
TEST(AddBlob, TrustsStoredDigestsWithoutComparingBytes) {
  // A blob whose recorded digest claims other content still answers for that content.
  Application app;
  app.blobs.push_back(Blob{sha256(bytes_of("claimed")), bytes_of("actual")});
  EXPECT_EQ(app.add_blob(bytes_of("claimed")), 0u);
  EXPECT_EQ(app.blobs.size(), 1u);
}

// A default `Application` starts with every collection empty. A default `HostExchange` has zero
// startup mark, command page and command offset, which validation accepts only while there are no
// host calls.
TEST(Defaults, ApplicationAndHostExchange) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty() && app.tiles.empty() && app.inputs.empty() &&
              app.outputs.empty() && app.weights.empty() && app.entry_points.empty());
  const HostExchange exchange;
  EXPECT_EQ(exchange.startup_mark, 0u);
  EXPECT_EQ(exchange.command_page, 0u);
  EXPECT_EQ(exchange.command_offset, 0u);
  EXPECT_TRUE(exchange.pages.empty() && exchange.attach_order.empty() && exchange.calls.empty());
}

// One case for the parameterised image test; `name` becomes the generated test's suffix.
struct TileImageCase {
  const char* name;
  std::vector<Segment> segments;
  std::vector<std::uint8_t> expected;
};

class TileImageTest : public ::testing::TestWithParam<TileImageCase> {};

// Segment fields in order are address, memory size, blob index, blob offset and file size. The
// image starts at the lowest segment address and ends at the highest segment end, and any byte no
// segment copies stays zero. Blob 0 is "ABCDEFGH" and blob 1 is "xy".
TEST_P(TileImageTest, BuildsImageFromSegments) {
  const TileImageCase& c = GetParam();
  Application app;
  app.add_blob(bytes_of("ABCDEFGH"));  // blob 0
  app.add_blob(bytes_of("xy"));        // blob 1
  app.tiles.push_back(TileImage{5, 0, 0, 0, c.segments});
  auto image = app.tile_image(5);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(*image, c.expected);
}

// Worked gap case: the base is 0x4c000 and the end is 0x4c004 + 2 = 0x4c006, so the image is 6
// bytes, with bytes 2 and 3 left zero. In the empty-segment case the base drops to 0x4c001, so
// "xy" lands at offset 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, TileImageTest,
    ::testing::Values(
        TileImageCase{"single", {Segment{0x4c000, 4, 0, 0, 4, 0}}, bytes_of("ABCD")},
        TileImageCase{"gap_between_segments_is_zero",
                      {Segment{0x4c000, 2, 0, 0, 2, 0}, Segment{0x4c004, 2, 1, 0, 2, 0}},
                      {'A', 'B', 0, 0, 'x', 'y'}},
        TileImageCase{"memory_beyond_file_size_is_zero",
                      {Segment{0x4c000, 5, 0, 2, 2, 0}},
                      {'C', 'D', 0, 0, 0}},
        TileImageCase{"empty_segment_below_lowers_base",
                      {Segment{0x4c004, 2, 1, 0, 2, 0}, Segment{0x4c001, 0, 0, 0, 0, 0}},
                      {0, 0, 0, 'x', 'y'}},
        // The later segment wins where copied bytes overlap, but its zero tail clears nothing.
        TileImageCase{"later_segment_wins_overlap",
                      {Segment{0x4c000, 4, 0, 0, 4, 0}, Segment{0x4c001, 6, 1, 0, 1, 0}},
                      {'A', 'x', 'C', 'D', 0, 0, 0}},
        TileImageCase{"segments_out_of_order",
                      {Segment{0x4c004, 2, 1, 0, 2, 0}, Segment{0x4c000, 2, 0, 0, 2, 0}},
                      {'A', 'B', 0, 0, 'x', 'y'}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two tiles share number 3, and the lookup returns the image of the earlier entry in `tiles`.
TEST(TileImage, UsesFirstTileWithTheNumber) {
  Application app;
  app.add_blob(bytes_of("first"));
  app.add_blob(bytes_of("second"));
  app.tiles.push_back(TileImage{3, 0, 0, 0, {Segment{0x4c000, 5, 0, 0, 5, 0}}});
  app.tiles.push_back(TileImage{3, 0, 0, 0, {Segment{0x4c000, 6, 1, 0, 6, 0}}});
  EXPECT_EQ(*app.tile_image(3), bytes_of("first"));
}

// Each tile breaks one rule. Tile 2 reads offset 2 + size 4 = 6 bytes from the 4-byte blob. Tile 3
// starts at offset 5, past the blob's end. Tile 4's file size of 4 exceeds its memory size of 2.
// For tile 5, 0xFFFFFFF0 + 0x20 passes 2^32. Tile 42 does not exist.
TEST(TileImage, Failures) {
  Application app;
  app.add_blob(bytes_of("abcd"));
  app.tiles.push_back(TileImage{1, 0, 0, 0, {}});
  // Rules that validation enforces; on an invalid application the image is refused instead of
  // reading outside the blob.
  app.tiles.push_back(TileImage{2, 0, 0, 0, {Segment{0x4c000, 8, 0, 2, 4, 0}}});
  app.tiles.push_back(TileImage{3, 0, 0, 0, {Segment{0x4c000, 8, 5, 0, 4, 0}}});
  app.tiles.push_back(TileImage{4, 0, 0, 0, {Segment{0x4c000, 2, 0, 0, 4, 0}}});
  app.tiles.push_back(
      TileImage{5, 0, 0, 0, {Segment{0, 1, 0, 0, 0, 0}, Segment{0xFFFFFFF0, 0x20, 0, 0, 0, 0}}});
  const struct {
    std::uint32_t tile;
    std::string message;
  } cases[] = {
      {1, "invalid package: tile has no loadable segments"},
      {42, "invalid package: unknown tile 42"},
      {2, "invalid package: invalid segment on tile 2"},
      {3, "invalid package: invalid segment on tile 3"},
      {4, "invalid package: invalid segment on tile 4"},
      {5, "invalid package: segment address overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    auto image = app.tile_image(c.tile);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), c.message);
    // Invalid-kind errors carry no underlying causes.
    EXPECT_TRUE(image.error().causes().empty());
  }
}

// The single event records the tile number, the base as a hex string, and the image length. The
// length is 0x20, taken from the memory size, although only 2 bytes come from the blob.
TEST(TileImage, EmitsTraceEvent) {
  testing::LogCapture capture;
  Application app;
  app.add_blob(bytes_of("ab"));
  app.tiles.push_back(TileImage{12, 0, 0, 0, {Segment{0x4c010, 0x20, 0, 0, 2, 0}}});
  ASSERT_TRUE(app.tile_image(12));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "reconstructing tile image");
  EXPECT_EQ(events[0]["physical_tile"], 12);
  EXPECT_EQ(events[0]["load_base"], "0x4c010");
  EXPECT_EQ(events[0]["image_bytes"], 0x20);
}

// Each factory yields a message of kind prefix plus detail, and a debug form of kind name plus
// argument. Every kind except `invalid` lists its detail as the one cause. `schema_enum` builds
// its detail from the enumerant number.
TEST(PackageError, DisplayCausesAndDebug) {
  const struct {
    PackageError error;
    std::string message;
    std::vector<std::string> causes;
    std::string debug;
  } cases[] = {
      {PackageError::capnp("bad pointer"), "Cap'n Proto error: bad pointer", {"bad pointer"},
       "Capnp(\"bad pointer\")"},
      {PackageError::io("Unknown frame descriptor"), "I/O error: Unknown frame descriptor",
       {"Unknown frame descriptor"}, "Io(\"Unknown frame descriptor\")"},
      {PackageError::utf8("invalid utf-8 sequence of 1 bytes from index 0"),
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0",
       {"invalid utf-8 sequence of 1 bytes from index 0"},
       "Utf8(\"invalid utf-8 sequence of 1 bytes from index 0\")"},
      {PackageError::schema_enum(2),
       "unknown schema enum value: enumerant 2 is not defined by the schema",
       {"enumerant 2 is not defined by the schema"}, "SchemaEnum(2)"},
      {PackageError::invalid("blob digest mismatch"), "invalid package: blob digest mismatch", {},
       "Invalid(\"blob digest mismatch\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.causes(), c.causes);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zoa::package
