#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zoa/support/checked.h"
#include "zoa/support/digest.h"
#include "zoa/support/error.h"
#include "zoa/support/file.h"

namespace zoa {
namespace {

TEST(Checked, Arithmetic) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(checked_add<std::uint32_t>(kMax - 1, 1), kMax);
  EXPECT_EQ(checked_add<std::uint32_t>(kMax, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(1, 2), std::nullopt);
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32), std::nullopt);
  EXPECT_EQ(checked_align_up<std::uint32_t>(0x11, 16), 0x20u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(0x20, 16), 0x20u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(kMax - 15, 16), kMax - 15);  // already aligned
  EXPECT_EQ(checked_align_up<std::uint32_t>(kMax - 14, 16), std::nullopt);  // would wrap to 0
  EXPECT_EQ(checked_align_up<std::uint32_t>(7, 0), 7u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(13, 12), 24u);  // not a power of two
  EXPECT_EQ(checked_align_up<std::uint32_t>(kMax - 3, 12), kMax - 3);  // 4294967292 = 12 * 357913941
  EXPECT_EQ(checked_align_up<std::uint32_t>(kMax - 2, 12), std::nullopt);
  EXPECT_EQ((checked_cast<std::uint16_t>(65536u)), std::nullopt);
  EXPECT_EQ((checked_cast<std::uint16_t>(65535u)), 65535u);
  EXPECT_EQ((checked_cast<std::uint32_t>(-1)), std::nullopt);
}

TEST(Digest, KnownVectorsOneShotAndIncremental) {
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string abc = "abc";
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(to_hex(sha256(bytes)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  h.update(std::string_view(""));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish(), sha256(bytes));
  // A finished hasher starts over.
  h.update(std::string_view("abc"));
  EXPECT_EQ(h.finish(), sha256(bytes));
}

TEST(SystemErrorText, DescriptionAndNumber) {
  EXPECT_EQ(SystemError{2}.text(), "No such file or directory (os error 2)");
}

// One rule for text from inputs on a terminal, in the error report and in text log lines alike.
TEST(TerminalText, ControlCharactersEscaped) {
  struct Case {
    const char* what;
    std::string in, escaped, quoted;
  } cases[] = {
      {"plain UTF-8", "caf\xC3\xA9", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"escape sequence and DEL", "a\x1b[31mb\x7f", "a\\u{1b}[31mb\\u{7f}", "\"a\\u{1b}[31mb\\u{7f}\""},
      {"named escapes", std::string("\n\r\t\0", 4), "\\n\\r\\t\\0", "\"\\n\\r\\t\\0\""},
      // U+0001 and U+001F are the first and the last C0 control without a name; U+0020 is a blank.
      {"C0 controls at the ends", "\x01|\x1f| ", "\\u{1}|\\u{1f}| ", "\"\\u{1}|\\u{1f}| \""},
      // U+0080, U+0085 and U+009F are C1 controls; U+00A0 is the first character after them.
      {"C1 controls", "\xC2\x80x\xC2\x85y\xC2\x9F\xC2\xA0", "\\u{80}x\\u{85}y\\u{9f}\xC2\xA0",
       "\"\\u{80}x\\u{85}y\\u{9f}\xC2\xA0\""},
      {"not UTF-8", "p\xFFq\xC2", "p\xEF\xBF\xBDq\xEF\xBF\xBD", "\"p\xEF\xBF\xBDq\xEF\xBF\xBD\""},
      // Quotes and backslashes are escaped only inside quotes, where they would end or start one.
      {"quote and backslash", "a\"b\\c", "a\"b\\c", "\"a\\\"b\\\\c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escape_controls(c.in), c.escaped);
    EXPECT_EQ(quote_text(c.in), c.quoted);
  }
}

TEST(Utf8, LossyReplacement) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong lead and a stray continuation
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace zoa
