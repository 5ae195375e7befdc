/*
 * Tests for the host-exchange manifest parser. The manifest is text that opens with the header
 * line `ZOA-HOST-EXCHANGE 1` and goes on with keyword statements (page, attach, command,
 * startup-mark, call, input, output), and the parser turns it into a package::HostExchange. The
 * cases cover a full manifest, the defaults, statements that replace earlier ones, line endings
 * and white space, error messages, and the width of each numeric field.
 */
#include <gtest/gtest.h>

#include "manifest/manifest.h"

namespace zoa::cli {
namespace {

constexpr std::string_view kHeader = "ZOA-HOST-EXCHANGE 1\n";

package::HostExchange parsed(std::string_view text) {
  // A parse failure is recorded but does not stop the test. A default HostExchange comes back in
  // its place, so the test's later checks fail visibly instead of dereferencing an error.
  auto result = parse_host_manifest(text);
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : package::HostExchange{};
}

TEST(HostManifest, FullManifest) {
  // A comment line comes before the header and a trailing comment follows it, and the blank line
  // is skipped. An input line's fields are page, page offset, file offset and size, so `input run
  // 1 0 16 32` reads 16..48 of the file into page 1 at offset 0.
  const auto x = parsed(
      "# demo protocol\n"
      "ZOA-HOST-EXCHANGE 1   # version\n"
      "\n"
      "page 0 4096\n"
      "page 1 +18446744073709551615\n"
      "attach 1\n"
      "attach 0\n"
      "attach 1\n"
      "command 0 8\n"
      "startup-mark 7\n"
      "call run 17 2\n"
      "input run 1 0 16 32\n"
      "output run 1 64 0 8\n"
      "call run 99 0\n"
      "input run 0 4 0 4\n"
      "call idle 18 0\n");
  EXPECT_EQ(x.startup_mark, 7u);
  EXPECT_EQ(x.command_page, 0u);
  EXPECT_EQ(x.command_offset, 8u);
  ASSERT_EQ(x.pages.size(), 2u);
  EXPECT_EQ(x.pages[0].index, 0u);
  EXPECT_EQ(x.pages[0].size, 4096u);
  EXPECT_EQ(x.pages[1].index, 1u);
  // The single leading plus is accepted, and the value is 2^64 - 1, the largest a page size can
  // hold.
  EXPECT_EQ(x.pages[1].size, 18446744073709551615ull);
  // Attach statements keep their order, duplicates included, so page 1 is attached twice.
  EXPECT_EQ(x.attach_order, (std::vector<std::uint32_t>{1, 0, 1}));
  ASSERT_EQ(x.calls.size(), 3u);
  EXPECT_EQ(x.calls[0].name, "run");
  EXPECT_EQ(x.calls[0].command, 17u);
  EXPECT_EQ(x.calls[0].phases, 2u);
  // Slices always go to the first call of a name.
  ASSERT_EQ(x.calls[0].inputs.size(), 2u);
  EXPECT_EQ(x.calls[0].inputs[0].page, 1u);
  EXPECT_EQ(x.calls[0].inputs[0].page_offset, 0u);
  EXPECT_EQ(x.calls[0].inputs[0].file_offset, 16u);
  EXPECT_EQ(x.calls[0].inputs[0].size, 32u);
  EXPECT_EQ(x.calls[0].inputs[1].page, 0u);
  ASSERT_EQ(x.calls[0].outputs.size(), 1u);
  EXPECT_EQ(x.calls[0].outputs[0].page_offset, 64u);
  EXPECT_EQ(x.calls[0].outputs[0].size, 8u);
  // The second `call run` line still makes its own call, with command 99, even though slices named
  // `run` go to the first one.
  EXPECT_TRUE(x.calls[1].inputs.empty());
  EXPECT_EQ(x.calls[1].command, 99u);
  EXPECT_EQ(x.calls[2].name, "idle");
}

// With nothing after the header, every field keeps its default: zero marks and offsets and empty
// lists.
TEST(HostManifest, HeaderAloneGivesTheDefault) {
  const auto x = parsed(kHeader);
  EXPECT_EQ(x.startup_mark, 0u);
  EXPECT_TRUE(x.pages.empty() && x.attach_order.empty() && x.calls.empty());
}

// The startup mark and the command location hold one value each, so the last statement of each
// kind wins.
TEST(HostManifest, LaterStatementsReplaceEarlierOnes) {
  const auto x = parsed(std::string(kHeader) +
                        "startup-mark 1\ncommand 1 4\nstartup-mark 2\ncommand 3 12\n");
  EXPECT_EQ(x.startup_mark, 2u);
  EXPECT_EQ(x.command_page, 3u);
  EXPECT_EQ(x.command_offset, 12u);
}

// CRLF endings, tabs, vertical tabs and form feeds all count as separators. The third text has
// leading blanks before its header and no newline after its last line, and that line is still
// parsed.
TEST(HostManifest, LineBreaksAndWhiteSpace) {
  const std::string_view texts[] = {
      "ZOA-HOST-EXCHANGE 1\npage 2 16\ncall go 1 1\n",
      "ZOA-HOST-EXCHANGE 1\r\npage 2 16\r\ncall go 1 1\r\n",
      "\t ZOA-HOST-EXCHANGE\t1\v\npage\f2   16\ncall go 1 1",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const auto x = parsed(text);
    ASSERT_EQ(x.pages.size(), 1u);
    EXPECT_EQ(x.pages[0].index, 2u);
    EXPECT_EQ(x.pages[0].size, 16u);
    ASSERT_EQ(x.calls.size(), 1u);
    EXPECT_EQ(x.calls[0].name, "go");
  }
}

// A bad line is reported with its number, counting comment and blank lines. The line's text is
// shown with the comment and the outer blanks cut but the inner spacing kept. A number that fails
// to convert reports only the conversion message, with no line number.
TEST(HostManifest, Errors) {
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty text", "", "empty host manifest"},
      {"comments and blanks only", "# nothing\n\n   \t\n# more\n", "empty host manifest"},
      {"header version 2", "ZOA-HOST-EXCHANGE 2\n", "host manifest line 1: ZOA-HOST-EXCHANGE 2"},
      {"header in lower case", "zoa-host-exchange 1\n", "host manifest line 1: zoa-host-exchange 1"},
      {"header with a third field", "ZOA-HOST-EXCHANGE 1 x\n",
       "host manifest line 1: ZOA-HOST-EXCHANGE 1 x"},
      // Comment and blank lines count.
      {"header after three comment lines", "# a\n#b\n\n  ZOA-HOST-EXCHANGE   one # c\n",
       "host manifest line 4: ZOA-HOST-EXCHANGE   one"},
      {"statement before the header", "page 0 16\nZOA-HOST-EXCHANGE 1\n",
       "host manifest line 1: page 0 16"},
      {"unknown keyword", std::string(kHeader) + "pages 0 16\n", "host manifest line 2: pages 0 16"},
      {"keyword in upper case", std::string(kHeader) + "PAGE 0 16\n", "host manifest line 2: PAGE 0 16"},
      {"page with one number", std::string(kHeader) + "page 1\n", "host manifest line 2: page 1"},
      {"attach with two numbers", std::string(kHeader) + "attach 1 2\n",
       "host manifest line 2: attach 1 2"},
      {"call with a fifth field", std::string(kHeader) + "call run 1 1 x\n",
       "host manifest line 2: call run 1 1 x"},
      {"input before its call", std::string(kHeader) + "input run 0 0 0 4\ncall run 1 1\n",
       "host manifest line 2: input run 0 0 0 4"},
      {"output of an unknown call with bad numbers",
       std::string(kHeader) + "call run 1 1\noutput walk x 0 0 4\n",
       "host manifest line 3: output walk x 0 0 4"},
      // "#" ends the line inside a field, leaving three fields of a call line.
      {"hash inside a call name", std::string(kHeader) + "call ru#n 1 1\n",
       "host manifest line 2: call ru"},
      {"32-bit overflow", std::string(kHeader) + "startup-mark 4294967296\n",
       "number too large to fit in target type"},
      {"64-bit overflow", std::string(kHeader) + "page 0 18446744073709551616\n",
       "number too large to fit in target type"},
      // Digits are read left to right: the overflow comes before the bad character.
      {"overflow before a bad character", std::string(kHeader) + "attach 99999999999x\n",
       "number too large to fit in target type"},
      {"bad character before overflow", std::string(kHeader) + "attach 9x9999999999\n",
       "invalid digit found in string"},
      {"hexadecimal", std::string(kHeader) + "startup-mark 0x1\n", "invalid digit found in string"},
      {"plus alone", std::string(kHeader) + "startup-mark +\n", "invalid digit found in string"},
      {"two plus signs", std::string(kHeader) + "startup-mark ++1\n", "invalid digit found in string"},
      {"minus sign", std::string(kHeader) + "startup-mark -1\n", "invalid digit found in string"},
      {"separator", std::string(kHeader) + "page 0 4_096\n", "invalid digit found in string"},
      // Numbers convert in field order: the page index fails first.
      {"first bad number wins", std::string(kHeader) + "page x 99999999999999999999\n",
       "invalid digit found in string"},
      {"call numbers", std::string(kHeader) + "call run 1 4294967296\n",
       "number too large to fit in target type"},
      {"slice size", std::string(kHeader) + "call run 1 1\ninput run 0 0 0 1e3\n",
       "invalid digit found in string"},
  };
  // Each error is flat: a single message with no nested causes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_host_manifest(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(result.error().causes().empty());
  }
}

// 4294967296 is 2^32. The startup-mark and call numbers refuse it as an overflow, while page sizes
// and the command offset are 64-bit fields and accept it.
TEST(HostManifest, SixtyFourBitFieldsTakeWhatThirtyTwoBitFieldsRefuse) {
  const auto x = parsed(std::string(kHeader) + "page 0 4294967296\ncommand 0 4294967296\n");
  EXPECT_EQ(x.pages[0].size, 4294967296ull);
  EXPECT_EQ(x.command_offset, 4294967296ull);
}

}  // namespace
}  // namespace zoa::cli
