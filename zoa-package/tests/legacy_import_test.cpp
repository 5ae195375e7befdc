#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <zlib.h>

#include "blob_limit.h"
#include "fixtures.h"
#include "legacy.h"
#include "zoa/package.h"
#include "zoa/support/digest.h"

namespace zoa::package {
namespace {

struct Patch {
  std::uint32_t offset;
  std::vector<std::uint8_t> data;
};

// A ZOAIMG1 file: header, tile records, template, then each tile's patch list, with checksums
// computed from the content. `edit` damages the finished bytes for the failure cases.
struct LegacyImage {
  std::uint32_t base = 0x4c010;
  std::uint32_t entry = 0x4c010;
  std::uint32_t template_tile = 0;
  std::vector<std::uint8_t> image = testing::bytes_of("TEMPLATE");
  std::vector<std::vector<Patch>> tiles = {{}, {Patch{0, {'1'}}}, {}};

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    const auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto set32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    for (char c : std::string_view("ZOAIMG1\0", 8)) out.push_back(static_cast<std::uint8_t>(c));
    u32(1);
    u32(static_cast<std::uint32_t>(tiles.size()));
    u32(base);
    u32(static_cast<std::uint32_t>(image.size()));
    u32(entry);
    u32(::crc32(0, image.data(), static_cast<uInt>(image.size())));
    u32(template_tile);
    u32(0);
    out.resize(40 + 16 * tiles.size());
    out.insert(out.end(), image.begin(), image.end());
    for (std::size_t t = 0; t < tiles.size(); ++t) {
      const std::size_t start = out.size();
      std::vector<std::uint8_t> patched = image;
      for (const Patch& p : tiles[t]) {
        u32(p.offset);
        u32(static_cast<std::uint32_t>(p.data.size()));
        out.insert(out.end(), p.data.begin(), p.data.end());
        std::copy(p.data.begin(), p.data.end(), patched.begin() + p.offset);
      }
      const std::size_t record = 40 + 16 * t;
      set32(record, static_cast<std::uint32_t>(start));
      set32(record + 4, 0);
      set32(record + 8, static_cast<std::uint32_t>(out.size() - start));
      set32(record + 12, ::crc32(0, patched.data(), static_cast<uInt>(patched.size())));
    }
    return out;
  }
};

void put32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(LegacyImport, BuildsOneTilePerRecordOverSharedBlobs) {
  testing::LogCapture capture;
  auto app = Application::import_zoaimg(LegacyImage{}.bytes());
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->compiler_version, "0.1.0");
  ASSERT_EQ(app->blobs.size(), 2u);  // tiles 0 and 2 are the unpatched template
  EXPECT_EQ(app->blobs[0].bytes, testing::bytes_of("TEMPLATE"));
  EXPECT_EQ(app->blobs[1].bytes, testing::bytes_of("1EMPLATE"));
  ASSERT_EQ(app->tiles.size(), 3u);
  const std::uint64_t expected_blob[] = {0, 1, 0};
  for (std::uint32_t t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    const TileImage& tile = app->tiles[t];
    EXPECT_EQ(tile.physical_tile, t);
    EXPECT_EQ(tile.entry_point, 0x4c010u);
    EXPECT_EQ(tile.command_address, 0u);
    EXPECT_EQ(tile.diagnostic_address, 0u);
    ASSERT_EQ(tile.segments.size(), 1u);
    const Segment& s = tile.segments[0];
    EXPECT_EQ(s.address, 0x4c010u);
    EXPECT_EQ(s.memory_size, 8u);
    EXPECT_EQ(s.file_size, 8u);
    EXPECT_EQ(s.blob, expected_blob[t]);
    EXPECT_EQ(s.blob_offset, 0u);
    EXPECT_EQ(s.flags, 7u);
  }
  EXPECT_TRUE(app->inputs.empty() && app->entry_points.empty() && app->host_exchange.calls.empty());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "imported legacy ZOAIMG");
  EXPECT_EQ(events[0]["tile_count"], 3);
  EXPECT_EQ(events[0]["blobs"], 2);
}

TEST(LegacyImport, PatchesApplyInOrderAndMayPointAnywhereInTheFile) {
  LegacyImage image;
  image.tiles = {{Patch{0, {'a', 'b', 'c'}}, Patch{1, {'X'}}, Patch{8, {}}}};
  auto bytes = image.bytes();
  auto app = Application::import_zoaimg(bytes);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->blobs[0].bytes, testing::bytes_of("aXcPLATE"));

  // A patch list may lie in the template itself: its head (offset 0, size 4) and data "data"
  // are the template's own bytes.
  LegacyImage inside;
  inside.image = {0, 0, 0, 0, 4, 0, 0, 0, 'd', 'a', 't', 'a'};
  inside.tiles = {{}};
  auto file = inside.bytes();
  const std::uint32_t template_start = 40 + 16;
  put32(file, 40, template_start);
  put32(file, 48, 12);
  std::vector<std::uint8_t> patched = {'d', 'a', 't', 'a', 4, 0, 0, 0, 'd', 'a', 't', 'a'};
  put32(file, 52, ::crc32(0, patched.data(), static_cast<uInt>(patched.size())));
  auto from_template = Application::import_zoaimg(file);
  ASSERT_TRUE(from_template) << from_template.error().message();
  EXPECT_EQ(from_template->blobs[0].bytes, patched);
}

TEST(LegacyImport, Failures) {
  const auto base = LegacyImage{}.bytes();
  // Tile 1's record is at 56 and its patch list (one head and one byte) at 72 + 8 = 80.
  const std::size_t template_at = 40 + 16 * 3;
  const std::size_t tile1 = 56;
  const std::size_t patches1 = template_at + 8;
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::string message;
  } cases[] = {
      {"39 bytes", [](auto& f) { f.resize(39); }, "invalid legacy ZOAIMG header"},
      {"magic first byte", [](auto& f) { f[0] = 'z'; }, "invalid legacy ZOAIMG header"},
      {"magic zero byte", [](auto& f) { f[7] = ' '; }, "invalid legacy ZOAIMG header"},
      {"version 2", [](auto& f) { put32(f, 8, 2); }, "invalid legacy ZOAIMG header"},
      {"no tiles", [](auto& f) { put32(f, 12, 0); }, "invalid legacy ZOAIMG dimensions"},
      {"empty image", [](auto& f) { put32(f, 20, 0); }, "invalid legacy ZOAIMG dimensions"},
      {"template tile out of range", [](auto& f) { put32(f, 32, 3); },
       "invalid legacy ZOAIMG dimensions"},
      {"reserved word", [](auto& f) { put32(f, 36, 1); }, "invalid legacy ZOAIMG dimensions"},
      // 40 + 16 x 0xFFFFFFFF fits in 64 bits: the records then run past the file.
      {"records past the file", [](auto& f) { put32(f, 12, 0xFFFFFFFF); },
       "truncated legacy ZOAIMG template"},
      {"template past the file", [](auto& f) { put32(f, 20, 0x10000); },
       "truncated legacy ZOAIMG template"},
      {"template checksum", [](auto& f) { f[template_at] ^= 1; }, "legacy ZOAIMG template checksum"},
      {"patch list past the file",
       [&](auto& f) { put32(f, tile1 + 8, static_cast<std::uint32_t>(f.size())); },
       "legacy ZOAIMG patch extent"},
      {"patch list end past 2^64",
       [&](auto& f) {
         put32(f, tile1, 0xFFFFFFFF);
         put32(f, tile1 + 4, 0xFFFFFFFF);
       },
       "legacy ZOAIMG patch extent"},
      {"patch data past the list", [&](auto& f) { put32(f, patches1 + 4, 2); },
       "legacy ZOAIMG patch data"},
      {"patch one byte past the image", [&](auto& f) { put32(f, patches1, 8); },
       "legacy ZOAIMG patch range"},
      {"patch range past 2^32", [&](auto& f) { put32(f, patches1, 0xFFFFFFFF); },
       "legacy ZOAIMG patch range"},
      {"tile checksum", [&](auto& f) { f[tile1 + 12] ^= 1; }, "legacy ZOAIMG tile 1 checksum"},
      // Tile 1's bad patch is reported although tile 2's checksum is wrong too.
      {"first fault in file order wins",
       [&](auto& f) {
         put32(f, patches1, 8);
         f[tile1 + 16 + 12] ^= 1;
       },
       "legacy ZOAIMG patch range"},
      {"base below the window", [](auto& f) { put32(f, 16, 0x4b000); }, "invalid segment on tile 0"},
      {"image past the window", [](auto& f) { put32(f, 16, 0xe7ffc); }, "invalid segment on tile 0"},
      {"image past 2^32", [](auto& f) { put32(f, 16, 0xFFFFFFFC); }, "segment address overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = base;
    c.edit(file);
    auto app = Application::import_zoaimg(file);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().kind, PackageErrorKind::Invalid);
    EXPECT_EQ(app.error().detail, c.message);
  }
}

TEST(LegacyImport, PatchHeadAtTheEndOfThePatchList) {
  // The last head starts 4 bytes before the list's end: with more file after the list it is a
  // data fault, with the file ending there the head itself is truncated.
  LegacyImage image;
  image.tiles = {{Patch{0, {'Z'}}}};
  auto file = image.bytes();
  const std::size_t list = 40 + 16 + 8;
  put32(file, 40, static_cast<std::uint32_t>(list));
  put32(file, 48, 9 + 4);
  file.resize(list + 9 + 4);
  auto extended = file;
  extended.insert(extended.end(), {0, 0, 0, 0});
  auto a = Application::import_zoaimg(extended);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().detail, "legacy ZOAIMG patch data");
  auto b = Application::import_zoaimg(file);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().detail, "truncated legacy ZOAIMG");
}

TEST(LegacyImport, SmallestFile) {
  // One tile of one byte needs 40 + 16 + 1 bytes.
  LegacyImage image;
  image.image = {0x5A};
  image.tiles = {{}};
  auto file = image.bytes();
  ASSERT_EQ(file.size(), 57u);
  EXPECT_TRUE(Application::import_zoaimg(file));
  file.pop_back();
  auto app = Application::import_zoaimg(file);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().detail, "truncated legacy ZOAIMG template");
}

TEST(LegacyImport, TemplateTileMayBeAnyTile) {
  const struct {
    std::uint32_t template_tile;
    bool accepted;
  } cases[] = {{0, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_tile);
    LegacyImage image;
    image.template_tile = c.template_tile;
    EXPECT_EQ(static_cast<bool>(Application::import_zoaimg(image.bytes())), c.accepted);
  }
}

// Four tiles whose images all differ although the file holds only four one-byte patches: one
// patch list, and each tile's record points one patch further into it.
std::vector<std::uint8_t> shared_patch_chain() {
  LegacyImage image;
  image.tiles = {{Patch{0, {'a'}}, Patch{1, {'b'}}, Patch{2, {'c'}}, Patch{3, {'d'}}}, {}, {}, {}};
  auto file = image.bytes();
  const std::size_t list = 40 + 16 * 4 + 8;
  std::vector<std::uint8_t> patched = testing::bytes_of("abcdLATE");
  for (std::uint32_t t = 1; t < 4; ++t) {
    const std::size_t record = 40 + 16 * t;
    put32(file, record, static_cast<std::uint32_t>(list + 9 * t));
    put32(file, record + 8, 9 * (4 - t));
    patched[t - 1] = "TEMP"[t - 1];
    put32(file, record + 12, ::crc32(0, patched.data(), static_cast<uInt>(patched.size())));
  }
  return file;
}

TEST(LegacyImport, DistinctImagesAreBoundedBeforeTheyAreStored) {
  const auto chain = shared_patch_chain();
  auto all = import_legacy(chain, 32);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->blobs.size(), 4u);
  EXPECT_EQ(all->blobs[3].bytes, testing::bytes_of("TEMdLATE"));

  const std::string refused = "legacy ZOAIMG tile images are beyond the package limit of ";
  auto tile3_crc = chain;
  tile3_crc[40 + 16 * 3 + 12] ^= 1;
  auto tile1_crc = chain;
  tile1_crc[40 + 16 + 12] ^= 1;
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    std::uint64_t limit;
    std::string message;  // empty: imports
  } cases[] = {
      {"one byte short of four images", chain, 31, refused + "31 bytes"},
      {"below one image", chain, 7, refused + "7 bytes"},
      // Equal images share one blob and need no more room: tiles 0 and 2 of the default file.
      {"equal images counted once", LegacyImage{}.bytes(), 16, ""},
      {"two images, one byte short", LegacyImage{}.bytes(), 15, refused + "15 bytes"},
      // Tiles are checked in file order: a tile beyond the limit is refused before a later
      // tile's checksum is read, and an earlier tile's fault comes first.
      {"limit before a later checksum", tile3_crc, 16, refused + "16 bytes"},
      {"earlier checksum before the limit", tile1_crc, 8, "legacy ZOAIMG tile 1 checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = import_legacy(c.file, c.limit);
    if (c.message.empty()) {
      EXPECT_TRUE(app) << app.error().message();
    } else {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().kind, PackageErrorKind::Invalid);
      EXPECT_EQ(app.error().detail, c.message);
    }
  }
}

TEST(LegacyImport, TileCountIsBoundedByWhatAPackageCanHold) {
  // Each tile takes 8 words of the package message, whose reader stops at 8,388,608 words: at
  // most 1,048,576 tiles. Every record leaves the template unchanged; tile 0's checksum is wrong,
  // so an accepted count ends at that check instead of building a million tiles.
  const auto file_of = [](std::uint32_t tiles) {
    LegacyImage image;
    image.tiles = {{}};
    auto one = image.bytes();
    std::vector<std::uint8_t> file(one.begin(), one.begin() + 56);
    put32(file, 12, tiles);
    put32(file, 52, 0);  // tile 0's checksum
    for (std::uint32_t t = 1; t < tiles; ++t) {
      file.insert(file.end(), one.begin() + 40, one.begin() + 56);
    }
    file.insert(file.end(), one.begin() + 56, one.end());
    return file;
  };
  const struct {
    std::uint32_t tiles;
    std::string message;
  } cases[] = {
      {1'048'576, "legacy ZOAIMG tile 0 checksum"},
      {1'048'577, "legacy ZOAIMG tile count 1048577 is beyond the package limit of 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tiles);
    auto app = Application::import_zoaimg(file_of(c.tiles));
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().detail, c.message);
  }
}

// N tiles over one run of N one-byte patches that all write 'X' at offset 0: tile t reads the
// run from patch t to its end. The lists all differ and overlap, yet every image is "XEMPLATE":
// the lists total 9 x N x (N + 1) / 2 bytes in a file of 48 + 25 x N bytes.
std::vector<std::uint8_t> patch_suffixes(std::uint32_t tiles) {
  LegacyImage image;
  image.tiles.assign(tiles, {});
  image.tiles[0].assign(tiles, Patch{0, {'X'}});
  auto file = image.bytes();
  const std::size_t run = 40 + 16 * std::size_t{tiles} + 8;
  for (std::uint32_t t = 1; t < tiles; ++t) {
    const std::size_t record = 40 + 16 * std::size_t{t};
    put32(file, record, static_cast<std::uint32_t>(run + 9 * t));
    put32(file, record + 8, 9 * (tiles - t));
    std::copy_n(file.begin() + 40 + 12, 4, file.begin() + record + 12);  // tile 0's checksum
  }
  return file;
}

TEST(LegacyImport, OverlappingPatchListsAreBoundedBeforeTilesAreBuilt) {
  // Eight suffixes: 324 bytes of lists in a file of 248 bytes, so 76 bytes are read again.
  const auto suffixes = patch_suffixes(8);
  ASSERT_EQ(suffixes.size(), 248u);
  const std::string refused = "legacy ZOAIMG overlapping patch lists total ";
  const std::string beyond = refused + "324 bytes, beyond the limit of 323 bytes";
  auto bad_tile1 = suffixes;
  bad_tile1[40 + 16 + 12] ^= 1;
  auto outside = suffixes;
  put32(outside, 40 + 16 * 7 + 8, 0xFFFFFFF0);  // tile 7's list now runs past the file
  // Eight records naming tile 0's list of 72 bytes: 576 bytes if each record counted.
  auto one_list = suffixes;
  for (std::size_t t = 1; t < 8; ++t) {
    std::copy_n(one_list.begin() + 40, 16, one_list.begin() + 40 + 16 * t);
  }
  // Four lists of their own repeat one patch: 36 bytes, more than the limit of 8 but within the
  // file, as lists that share no bytes always are.
  LegacyImage separate;
  separate.tiles.assign(4, {Patch{0, {'X'}}});
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    std::uint64_t limit;
    std::string message;  // empty: imports as tiles over one blob
  } cases[] = {
      {"overlap up to the limit", suffixes, 76, ""},
      {"overlap one byte beyond the limit", suffixes, 75, beyond},
      {"refused before any tile is built", bad_tile1, 75, beyond},
      {"a tile's fault comes first within the limit", bad_tile1, 76,
       "legacy ZOAIMG tile 1 checksum"},
      // The list past the file is never read: its tile is refused when it is reached.
      {"a list outside the file is not counted", outside, 67, "legacy ZOAIMG patch extent"},
      {"a list named by many records counts once", one_list, 8, ""},
      {"lists that share no bytes", separate.bytes(), 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = import_legacy(c.file, c.limit);
    if (!c.message.empty()) {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().kind, PackageErrorKind::Invalid);
      EXPECT_EQ(app.error().detail, c.message);
      continue;
    }
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_EQ(app->blobs.size(), 1u);
    EXPECT_EQ(app->blobs[0].bytes, testing::bytes_of("XEMPLATE"));
    for (const TileImage& tile : app->tiles) EXPECT_EQ(tile.segments.at(0).blob, 0u);
  }

  // The crafted shape past the package limit: 17,100 suffixes take 1,315,921,950 bytes of lists
  // in a file of 427,548 bytes, beyond 427,548 + 1,308,622,848 bytes. Reading them all would take
  // minutes; the import refuses from the records alone.
  auto crafted = Application::import_zoaimg(patch_suffixes(17'100));
  ASSERT_FALSE(crafted);
  EXPECT_EQ(crafted.error().detail,
            refused + "1315921950 bytes, beyond the limit of 1309050396 bytes");
}

TEST(LegacyImport, TilesReadingOnePatchListShareItsWorkButNotTheirChecksums) {
  // A tile whose record names a patch list already applied gets that list's image without
  // patching and hashing the template again; each tile's own checksum is still compared.
  LegacyImage legacy;
  legacy.tiles = {{}, {Patch{0, {'1'}}}, {}, {}, {}};
  const auto file = legacy.bytes();
  const auto record = [](std::uint32_t tile) { return std::size_t{40 + 16 * tile}; };
  const auto shared = [&](std::vector<std::uint8_t> bytes) {
    // Tile 2 reads tile 1's list; tile 3's empty list lies elsewhere (at offset 0).
    std::copy_n(file.begin() + record(1), 16, bytes.begin() + record(2));
    put32(bytes, record(3), 0);
    put32(bytes, record(3) + 4, 0);
    return bytes;
  };
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string message;  // empty: imports
  } cases[] = {
      {"every checksum right", [](auto&) {}, ""},
      {"the second reader of a list has a wrong checksum",
       [&](auto& bytes) { put32(bytes, record(2) + 12, 0); }, "legacy ZOAIMG tile 2 checksum"},
      {"an empty list elsewhere with a wrong checksum",
       [&](auto& bytes) { put32(bytes, record(3) + 12, 0); }, "legacy ZOAIMG tile 3 checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = shared(file);
    c.damage(bytes);
    auto app = Application::import_zoaimg(bytes);
    if (!c.message.empty()) {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error().detail, c.message);
      continue;
    }
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_EQ(app->blobs.size(), 2u);
    ASSERT_EQ(app->tiles.size(), 5u);
    const std::uint64_t expected_blob[] = {0, 1, 1, 0, 0};
    for (std::uint32_t t = 0; t < 5; ++t) {
      SCOPED_TRACE(t);
      ASSERT_EQ(app->tiles[t].segments.size(), 1u);
      EXPECT_EQ(app->tiles[t].physical_tile, t);
      EXPECT_EQ(app->tiles[t].segments[0].blob, expected_blob[t]);
    }
  }
}

TEST(LegacyImport, TilesShareABlobExactlyWhenTheirImagesAreEqual) {
  // Each tile has a list of its own; whatever patches made them, equal images share one blob and
  // every image, its checksum and its digest are those of the bytes themselves.
  std::vector<std::uint8_t> base(300);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(7 * i + 1);
  const auto same = [&](std::uint32_t at, std::size_t size) {
    return std::vector<std::uint8_t>(base.begin() + at, base.begin() + at + size);
  };
  const std::vector<std::uint8_t> zeros(150, 0);
  const struct {
    const char* name;
    std::vector<std::vector<Patch>> tiles;
    std::vector<std::uint64_t> blob_of_tile;
  } cases[] = {
      {"patches that restore the template",
       {{}, {Patch{5, same(5, 3)}}, {Patch{5, {9, 9}}, Patch{5, same(5, 2)}}},
       {0, 0, 0}},
      {"overlapping patches: the later bytes hold",
       {{Patch{10, {1, 2, 3, 4}}, Patch{12, {7}}},
        {Patch{10, {1, 2}}, Patch{12, {7, 4}}},
        {Patch{10, {1, 2, 7, 4}}},
        {Patch{10, {1, 2, 7, 4}}, Patch{11, same(11, 1)}}},
       {0, 0, 0, 1}},
      {"differences near each other and far apart",
       {{Patch{0, {0xAA}}, Patch{299, {0xBB}}},
        {Patch{299, {0xBB}}, Patch{0, {0xAA}}},
        {Patch{0, {0xAA}}, Patch{50, {0xCC}}, Patch{299, {0xBB}}},
        {Patch{50, {0xCC}}, Patch{299, {0xBB}}, Patch{0, {0xAA}}}},
       {0, 0, 1, 1}},
      {"each tile starts from the template",
       {{Patch{0, {0xAA}}}, {Patch{200, {0xAA}}}, {}, {Patch{0, {0xAA}}}},
       {0, 1, 2, 0}},
      {"the whole image in one patch or two",
       {{Patch{0, std::vector<std::uint8_t>(300, 0)}}, {Patch{150, zeros}, Patch{0, zeros}}},
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyImage legacy;
    legacy.image = base;
    legacy.tiles = c.tiles;
    auto app = Application::import_zoaimg(legacy.bytes());
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_EQ(app->tiles.size(), c.tiles.size());
    const std::uint64_t blobs = *std::ranges::max_element(c.blob_of_tile) + 1;
    ASSERT_EQ(app->blobs.size(), blobs);
    for (std::size_t t = 0; t < c.tiles.size(); ++t) {
      SCOPED_TRACE(t);
      std::vector<std::uint8_t> expected = base;
      for (const Patch& p : c.tiles[t]) std::ranges::copy(p.data, expected.begin() + p.offset);
      const std::uint64_t blob = app->tiles[t].segments.at(0).blob;
      EXPECT_EQ(blob, c.blob_of_tile[t]);
      ASSERT_LT(blob, app->blobs.size());
      EXPECT_EQ(app->blobs[blob].bytes, expected);
      EXPECT_EQ(app->blobs[blob].digest, sha256(expected));
    }
  }
}

TEST(LegacyImport, ATileEqualToAnEarlierOneStillHasItsChecksumCompared) {
  LegacyImage legacy;
  legacy.tiles = {{Patch{0, {'X'}}}, {Patch{0, {'Q'}}, Patch{0, {'X'}}}, {Patch{0, {'X'}}}};
  const struct {
    std::uint32_t tile;
    std::string message;
  } cases[] = {{1, "legacy ZOAIMG tile 1 checksum"}, {2, "legacy ZOAIMG tile 2 checksum"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    auto file = legacy.bytes();
    file[40 + 16 * c.tile + 12] ^= 0x80;
    auto app = Application::import_zoaimg(file);
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().detail, c.message);
  }
}

TEST(Crc32, StandardCheckValue) {
  EXPECT_EQ(crc32(testing::bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

TEST(LegacyRead, ValuesOutsideTheFileAreTruncation) {
  const std::vector<std::uint8_t> file = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(*legacy_u32(file, 4), 0x08070605u);
  EXPECT_EQ(*legacy_u64(file, 0), 0x0807060504030201u);
  for (std::uint64_t offset : {std::uint64_t{5}, std::uint64_t{8}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(offset);
    auto value = legacy_u32(file, offset);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().detail, "truncated legacy ZOAIMG");
  }
  EXPECT_FALSE(legacy_u64(file, 1));
}

}  // namespace
}  // namespace zoa::package
