/*
 * Tests the application's build digest against a byte sequence built separately by a small
 * little-endian writer of fixed-width integers, length-prefixed texts and raw bytes. Each expected
 * sequence is hashed with sha256 and compared with build_digest. Other tests change one field of
 * the fixture application at a time and expect the digest to change. They also check that blob
 * contents count only through their stored digest, and that hex_digest writes lower-case digits.
 */
#include <functional>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "zoa/package.h"

namespace zoa::package {
namespace {

// The byte sequence that the digest is specified over, built independently of the implementation.
class Bytes {
 public:
  // Integers go out little-endian at their full width, so u32(0x21) appends the bytes 21 00 00 00.
  Bytes& u32(std::uint32_t v) { return put(v, 4); }
  Bytes& u64(std::uint64_t v) { return put(v, 8); }
  Bytes& text(std::string_view t) {
    // A text is its 64-bit byte count followed by its bytes, with no terminator: "main" takes 8 +
    // 4 bytes.
    u64(t.size());
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    return *this;
  }
  // Unlike text, raw writes no length; it feeds fixed-size digests and the external-syncs marker.
  Bytes& raw(std::string_view t) {
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    return *this;
  }
  // Header constants and the default compiler version.
  Bytes& header(std::string_view compiler = "0.1.0") {
    return u32(1).text("zoa21").u32(0x4c000).u32(0x9c000).text(compiler);
  }
  // No bindings and a host exchange of zeros.
  Bytes& empty_middle() { return u64(0).u64(0).u64(0).u32(0).u32(0).u64(0).u64(0).u64(0).u64(0); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  Bytes& put(std::uint64_t v, int width) {
    // Shifting by 8*i puts byte i, counted from the low end, into the output; bits above the width
    // are dropped.
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

TEST(BuildDigest, DefaultApplicationFeeds126Bytes) {
  Bytes expected;
  expected.header().u64(0).u64(0).empty_middle().u64(0);
  // The header takes 4 + 13 + 4 + 4 + 13 = 38 bytes, the two empty counts 16, the middle 64 and
  // the entry count 8: 126 bytes in all.
  ASSERT_EQ(expected.bytes().size(), 126u);
  EXPECT_EQ(Application{}.build_digest(), sha256(expected.bytes()));
}

TEST(BuildDigest, ExternalSyncsAreMarkedOnlyWhenNonZero) {
  Application app;
  app.entry_points.push_back(EntryPoint{"main", 0x21, 0});
  app.entry_points.push_back(EntryPoint{"sync", 0x22, 3});
  Bytes expected;
  // Both entries follow their count of 2, each as its name text and command.
  expected.header().u64(0).u64(0).empty_middle().u64(2);
  expected.text("main").u32(0x21);
  // Only "sync", whose external_syncs is 3, gets the marker and count; "main", with 0, has
  // neither.
  expected.text("sync").u32(0x22).raw("external-syncs").u32(3);
  EXPECT_EQ(app.build_digest(), sha256(expected.bytes()));
}

TEST(BuildDigest, FullApplicationEncoding) {
  Application app;
  app.compiler_version = "c";
  app.blobs.push_back(Blob{sha256(testing::bytes_of("b")), testing::bytes_of("b")});
  app.tiles.push_back(TileImage{1, 2, 3, 4, {Segment{5, 6, 0, 8, 9, 10}}});
  app.outputs.push_back(Binding{"o", "t", {11, 12}, {RegionSlice{13, 14, 15, 16}}});
  app.host_exchange = HostExchange{17, 18, 19, {HostPage{20, 21}}, {22},
                                   {HostCall{"h", 23, 24, {HostSlice{25, 26, 27, 28}}, {}}}};
  Bytes expected;
  expected.header("c").u64(1);
  const auto blob = sha256(testing::bytes_of("b"));
  // A blob is fed as its stored 32-byte digest, with no length prefix and none of its bytes.
  expected.raw(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  // One tile: its four u32 fields, then a segment count of 1.
  expected.u64(1).u32(1).u32(2).u32(3).u32(4).u64(1);
  expected.u32(5).u32(6).u64(0).u64(8).u32(9).u32(10);  // the blob position is fed as 64 bits
  expected.u64(0);                                      // inputs
  // One output: name, dtype, a shape of 2 dimensions, then one region slice whose tile and address
  // are u32 and whose offset and size are u64.
  expected.u64(1).text("o").text("t").u64(2).u32(11).u32(12).u64(1).u32(13).u32(14).u64(15).u64(16);
  expected.u64(0);  // weights
  // The host exchange feeds startup mark and command page as u32 and command offset as u64. Then
  // come the page count with each index as u32 and size as u64, and the attach order count with
  // its u32 values.
  expected.u32(17).u32(18).u64(19).u64(1).u32(20).u64(21).u64(1).u32(22);
  // The one call: name, command, phases, then its input slices (page u32, three u64 values) and an
  // output count of 0.
  expected.u64(1).text("h").u32(23).u32(24).u64(1).u32(25).u64(26).u64(27).u64(28).u64(0);
  expected.u64(0);  // entry points
  EXPECT_EQ(app.build_digest(), sha256(expected.bytes()));
}

TEST(BuildDigest, EveryFieldIsCovered) {
  const Sha256Digest base = testing::valid_application().build_digest();
  const std::vector<std::pair<const char*, std::function<void(Application&)>>> changes = {
      {"compiler_version", [](Application& a) { a.compiler_version += "x"; }},
      {"blob digest", [](Application& a) { a.blobs[1].digest[0] ^= 1; }},
      {"physical_tile", [](Application& a) { a.tiles[1].physical_tile = 10; }},
      {"entry_point", [](Application& a) { a.tiles[0].entry_point += 4; }},
      {"command_address", [](Application& a) { a.tiles[0].command_address += 4; }},
      {"diagnostic_address", [](Application& a) { a.tiles[0].diagnostic_address += 4; }},
      {"segment address", [](Application& a) { a.tiles[0].segments[1].address += 4; }},
      {"segment memory_size", [](Application& a) { a.tiles[0].segments[1].memory_size += 4; }},
      {"segment blob", [](Application& a) { a.tiles[0].segments[1].blob = 0; }},
      {"segment blob_offset", [](Application& a) { a.tiles[0].segments[1].blob_offset = 1; }},
      {"segment file_size", [](Application& a) { a.tiles[0].segments[1].file_size = 4; }},
      {"segment flags", [](Application& a) { a.tiles[0].segments[1].flags = 4; }},
      {"binding name", [](Application& a) { a.inputs[0].name = std::string("z"); }},
      {"binding dtype", [](Application& a) { a.inputs[0].dtype = "f64"; }},
      {"binding shape", [](Application& a) { a.inputs[0].shape = {3, 2}; }},
      {"slice tile", [](Application& a) { a.inputs[0].slices[0].tile = 9; }},
      {"slice tile_address", [](Application& a) { a.inputs[0].slices[0].tile_address += 4; }},
      {"slice file_offset", [](Application& a) { a.inputs[0].slices[0].file_offset = 4; }},
      {"slice size", [](Application& a) { a.inputs[0].slices[0].size = 4; }},
      {"binding moved to another list",
       [](Application& a) {
         // The binding keeps its contents and only changes list, so the digest must separate
         // inputs from outputs.
         a.outputs.push_back(std::move(a.inputs[0]));
         a.inputs.clear();
       }},
      {"startup_mark", [](Application& a) { a.host_exchange.startup_mark = 4; }},
      {"command_page", [](Application& a) { a.host_exchange.command_page = 2; }},
      {"command_offset", [](Application& a) { a.host_exchange.command_offset = 4; }},
      {"page index", [](Application& a) { a.host_exchange.pages[0].index = 5; }},
      {"page size", [](Application& a) { a.host_exchange.pages[0].size = 5; }},
      {"attach_order", [](Application& a) { a.host_exchange.attach_order = {1, 2}; }},
      {"call name", [](Application& a) { a.host_exchange.calls[0].name = "go"; }},
      {"call command", [](Application& a) { a.host_exchange.calls[0].command = 5; }},
      {"call phases", [](Application& a) { a.host_exchange.calls[0].phases = 5; }},
      {"input slice moved to outputs",
       [](Application& a) {
         auto& call = a.host_exchange.calls[0];
         // The same slice with only its direction changed must still give a new digest.
         call.outputs.insert(call.outputs.begin(), call.inputs[0]);
         call.inputs.clear();
       }},
      {"host slice page", [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 1; }},
      {"host slice page_offset",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].page_offset = 1; }},
      {"host slice file_offset",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].file_offset = 1; }},
      {"host slice size", [](Application& a) { a.host_exchange.calls[0].inputs[0].size = 1; }},
      {"entry name", [](Application& a) { a.entry_points[1].name = "rest"; }},
      {"entry command", [](Application& a) { a.entry_points[1].command = 1; }},
      {"entry external_syncs", [](Application& a) { a.entry_points[1].external_syncs = 1; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Each change starts from a fresh fixture, so every mutation is compared with base on its own.
    Application app = testing::valid_application();
    change(app);
    EXPECT_NE(app.build_digest(), base);
  }
}

TEST(BuildDigest, BlobBytesCountOnlyThroughTheirStoredDigest) {
  Application app = testing::valid_application();
  const Sha256Digest before = app.build_digest();
  // The bytes change but the stored digest does not, so build_digest has to stay equal.
  app.blobs[1].bytes = testing::bytes_of("other bytes");
  EXPECT_EQ(app.build_digest(), before);
}

TEST(HexDigest, LowerCaseTwoDigitsPerByte) {
  Sha256Digest digest{};
  EXPECT_EQ(hex_digest(digest), std::string(64, '0'));
  digest[0] = 0xAB;
  digest[31] = 0x0F;
  const std::string hex = hex_digest(digest);
  EXPECT_EQ(hex.size(), 64u);
  // Byte 0 of 0xAB gives "ab" and byte 1 gives "00"; 0x0F in the last byte keeps its leading zero
  // as "0f".
  EXPECT_TRUE(hex.starts_with("ab00"));
  EXPECT_TRUE(hex.ends_with("0f"));
}

}  // namespace
}  // namespace zoa::package
