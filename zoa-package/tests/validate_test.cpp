/*
 * Table-driven tests for `Application::validate`. Each rule copies the valid fixture, applies one
 * change, and expects either success or an Invalid error with an exact detail text. The rules
 * cover tile numbering, segment bounds and overlap, binding names and slices, and the host page
 * and call layout. Several rules pin down which check reports first when a change breaks more than
 * one. A further test shows that validation emits no log events.
 */
#include <functional>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "zoa/package.h"

namespace zoa::package {
namespace {

// An empty `message` means the changed application must still validate.
struct Rule {
  const char* name;
  std::function<void(Application&)> change;
  std::string message;  // empty: still valid
};

// Tile 7 of the fixture holds the segments under test; blob 1 is "tile data" (9 bytes).
Segment& seg(Application& a) { return a.tiles[0].segments[1]; }
// Both helpers index without checks, so they depend on the fixture having a second segment on tile
// 7 and at least one host call.
HostCall& call(Application& a) { return a.host_exchange.calls[0]; }

// The segment window runs from 0x4c000 up to an exclusive end of 0xe8000. For example, 0xe7ff0 +
// 0x10 ends exactly at 0xe8000 and passes, while one more byte fails. The table order has no
// effect, because each rule starts from a fresh fixture.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {"fixture", [](Application&) {}, ""},
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"tile without segments is valid", [](Application& a) { a.tiles[1].segments.clear(); }, ""},
      {"duplicate physical tile", [](Application& a) { a.tiles[1].physical_tile = 7; },
       "duplicate physical tile 7"},
      // A tile's number is checked before its own segments.
      {"duplicate physical tile with a bad segment",
       [](Application& a) {
         a.tiles[1].physical_tile = 7;
         a.tiles[1].segments[0].address = 0x4bfff;
       },
       "duplicate physical tile 7"},
      {"duplicate physical tile with overlapping segments",
       [](Application& a) {
         a.tiles[1].physical_tile = 7;
         // The added segment overlaps nothing wrong that is reported, because the duplicate number
         // is caught first.
         a.tiles[1].segments.push_back(Segment{0x4d000, 0x10, 0, 0, 0x10, 7});
       },
       "duplicate physical tile 7"},
      // All rules of one tile come before the next tile is looked at.
      {"bad segment reported before a later duplicate",
       [](Application& a) {
         a.tiles[1].physical_tile = 7;
         // Tile 7's bad segment is reported before the duplicate number on the second tile is
         // examined.
         seg(a).address = 0x4bfff;
       },
       "invalid segment on tile 7"},
      {"segment end wraps",
       [](Application& a) {
         seg(a).address = 0xFFFFFFF0;
         // 0xFFFFFFF0 + 0x10 equals 2^32, which wraps, so the error is overflow rather than
         // out-of-window.
         seg(a).memory_size = 0x10;
       },
       "segment address overflow"},
      {"segment ends at window end",
       [](Application& a) {
         seg(a).address = 0xe7ff0;
         seg(a).memory_size = 0x10;
       },
       ""},
      {"segment one past window end",
       [](Application& a) {
         seg(a).address = 0xe7ff0;
         seg(a).memory_size = 0x11;
       },
       "invalid segment on tile 7"},
      {"segment below window", [](Application& a) { seg(a).address = 0x4bfff; },
       "invalid segment on tile 7"},
      {"file size above memory size", [](Application& a) { seg(a).file_size = 0x101; },
       "invalid segment on tile 7"},
      {"blob position out of range", [](Application& a) { seg(a).blob = 2; },
       "invalid segment on tile 7"},
      {"empty file size still needs a blob",
       [](Application& a) {
         seg(a).file_size = 0;
         // A blob index is checked even when no bytes are taken from it.
         seg(a).blob = 2;
       },
       "invalid segment on tile 7"},
      {"blob offset at blob end with nothing taken",
       [](Application& a) {
         seg(a).file_size = 0;
         // With a file size of 0, an offset equal to the 9-byte blob's length is in range.
         seg(a).blob_offset = 9;
       },
       ""},
      {"blob range past blob end", [](Application& a) { seg(a).blob_offset = 5; },
       "invalid segment on tile 7"},
      {"blob range past 2^64",
       [](Application& a) { seg(a).blob_offset = 0xFFFFFFFFFFFFFFFFull; },
       "invalid segment on tile 7"},
      {"touching segments",
       [](Application& a) {
         seg(a).address = 0x4c810;  // the first segment ends here
       },
       ""},
      {"overlapping segments",
       [](Application& a) { seg(a).address = 0x4c80f; },
       "overlapping segments on tile 7"},
      {"overlap found whatever the list order",
       [](Application& a) {
         // After the swap the segment under test comes first in the list. Overlap detection must
         // not depend on list order.
         std::swap(a.tiles[0].segments[0], a.tiles[0].segments[1]);
         a.tiles[0].segments[0].address = 0x4c000;
         a.tiles[0].segments[0].memory_size = 0x11;
       },
       "overlapping segments on tile 7"},
      {"empty segment inside another",
       [](Application& a) {
         seg(a).address = 0x4c100;
         seg(a).memory_size = 0;
         // A zero-length segment occupies no bytes, so placing it inside the first segment is not
         // an overlap.
         seg(a).file_size = 0;
       },
       ""},
      {"empty binding name", [](Application& a) { a.outputs[0].name.clear(); },
       "empty or duplicate binding "},
      {"name shared by an input and a weight",
       [](Application& a) { a.weights[0].name = std::string("x"); },
       "empty or duplicate binding x"},
      {"slice larger than 32 bits", [](Application& a) { a.inputs[0].slices[0].size = 0x100000000; },
       "binding x slice is too large"},
      {"slice end wraps",
       [](Application& a) {
         a.inputs[0].slices[0].tile_address = 0x4c000;
         // 0x4c000 + 0xFFFFFFFF exceeds 2^32, so the size fits the 32-bit limit but the end wraps.
         a.inputs[0].slices[0].size = 0xFFFFFFFF;
       },
       "binding address overflow"},
      {"slice on unknown tile", [](Application& a) { a.inputs[0].slices[0].tile = 8; },
       "binding x references invalid tile memory"},
      {"slice below window", [](Application& a) { a.weights[0].slices[0].tile_address = 0x4b000; },
       "binding w references invalid tile memory"},
      {"slice ends at window end",
       [](Application& a) {
         a.outputs[0].slices[0].tile_address = 0xe7ff8;
         // 0xe7ff8 + 8 = 0xe8000, the window end, so this slice passes. The next rule starts one
         // byte later and fails.
         a.outputs[0].slices[0].size = 8;
       },
       ""},
      {"slice past window",
       [](Application& a) {
         a.outputs[0].slices[0].tile_address = 0xe7ff9;
         a.outputs[0].slices[0].size = 8;
       },
       "binding y references invalid tile memory"},
      {"duplicate page index without calls",
       [](Application& a) {
         a.host_exchange.calls.clear();
         a.host_exchange.pages[1].index = 1;
         // The page table is checked even with no calls, unlike the startup fields.
         a.host_exchange.attach_order = {};
       },
       "invalid host page table"},
      {"attach of a missing page", [](Application& a) { a.host_exchange.attach_order = {3}; },
       "invalid host page table"},
      {"repeated attach entry", [](Application& a) { a.host_exchange.attach_order = {1, 1}; }, ""},
      {"startup mark zero with calls", [](Application& a) { a.host_exchange.startup_mark = 0; },
       "invalid host startup protocol"},
      {"startup protocol ignored without calls",
       [](Application& a) {
         a.host_exchange.calls.clear();
         a.host_exchange.startup_mark = 0;
         // With no calls, a zero startup mark and a command page that does not exist are both
         // accepted.
         a.host_exchange.command_page = 9;
       },
       ""},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 3; },
       "invalid host startup protocol"},
      {"command word fills page",
       [](Application& a) {
         a.host_exchange.pages[0].size = 4;
         // The command word takes 4 bytes, so offset 0 in a 4-byte page fits, and offset 1 needs 5
         // bytes.
         a.host_exchange.command_offset = 0;
       },
       ""},
      {"command word past page end",
       [](Application& a) {
         a.host_exchange.pages[0].size = 4;
         a.host_exchange.command_offset = 1;
       },
       "invalid host startup protocol"},
      {"command offset near 2^64",
       [](Application& a) { a.host_exchange.command_offset = 0xFFFFFFFFFFFFFFFEull; },
       "invalid host startup protocol"},
      {"call slice on missing page", [](Application& a) { call(a).outputs[0].page = 4; },
       "host call run references missing page"},
      {"call slice ends at page end",
       [](Application& a) {
         call(a).inputs[0].page_offset = 0x1F00;
         // 0x1F00 + 0x100 = 0x2000 is accepted and one more byte is refused, so the input's page
         // is 0x2000 bytes in the fixture.
         call(a).inputs[0].size = 0x100;
       },
       ""},
      {"call slice one past page end",
       [](Application& a) {
         call(a).inputs[0].page_offset = 0x1F00;
         call(a).inputs[0].size = 0x101;
       },
       "host call run exceeds page bounds"},
      {"call slice past 2^64",
       [](Application& a) {
         call(a).inputs[0].page_offset = 0xFFFFFFFFFFFFFF00ull;
         // 0xFFFFFFFFFFFFFF00 + 0x100 wraps past 2^64. It must still be refused rather than read
         // as a small end.
         call(a).inputs[0].size = 0x100;
       },
       "host call run exceeds page bounds"},
  };
  return table;
}

TEST(Validate, RulesInOrder) {
  for (const Rule& rule : rules()) {
    SCOPED_TRACE(rule.name);
    // Each rule gets its own copy, so changes never leak between rules.
    Application app = testing::valid_application();
    rule.change(app);
    auto result = app.validate();
    if (rule.message.empty()) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, PackageErrorKind::Invalid);
      EXPECT_EQ(result.error().detail, rule.message);
    }
  }
}

// A default application fails validation because it has no tiles, yet unlike `tile_image` no event
// is logged.
TEST(Validate, LogsNothing) {
  testing::LogCapture capture;
  Application app;
  ASSERT_FALSE(app.validate());
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace zoa::package
