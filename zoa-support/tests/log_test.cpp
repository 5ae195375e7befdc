/*
 * Checks the log module's output by routing it into a string through Capture, which stamps every
 * line with the fixed time kTime. Each test builds its own Capture before any event or Span, then
 * compares the whole captured text. The tests cover text-line layout and escaping, span prefixes,
 * colour codes, JSON lines, filter directive parsing and configuration read from environment
 * variables.
 */
#include "zoa/support/log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zoa::log {
namespace {

// Several expectations spell this timestamp out literally instead of using kTime, so changing it
// means editing those strings too.
constexpr std::string_view kTime = "2026-01-02T03:04:05.000006Z";

// Writes into a string at a fixed time, and restores silence afterwards.
struct Capture : CaptureForTests {
  explicit Capture(const Config& config) : CaptureForTests(config, kTime) {}
};

// Filter::info() passes Info and above and drops Debug and Trace, as the Directives fallback rows
// and the Environment test show.
Config text_config(bool colour = false) { return Config{Format::Text, Filter::info(), colour}; }

TEST(LogText, EventWithEveryFieldForm) {
  Capture c(text_config());
  event("zoa_package", Level::Info, "package written",
        {text("path", "a \"b\"\\\n"), display("digest", "ab12"), debug("kind", "Some(1)"),
         integer("tiles", std::uint32_t{64}), integer("delta", -3), boolean("compressed", true)});
  // The level is right-aligned to five characters after one space, so INFO shows two spaces before
  // it, as WARN does in SpanContextAndLevels.
  EXPECT_EQ(c.lines(),
            "2026-01-02T03:04:05.000006Z  INFO package written path=\"a \\\"b\\\"\\\\\\n\" "
            "digest=ab12 kind=Some(1) tiles=64 delta=-3 compressed=true\n");
}

TEST(LogText, TextValuesEscapeControlsAndShowInvalidBytesReplaced) {
  struct Case {
    const char* what;
    std::string value;
    std::string shown;
  } cases[] = {
      {"escape and DEL", "a\x1b[31mb\x7f", "\"a\\u{1b}[31mb\\u{7f}\""},
      {"nul and tab", std::string("\0\t", 2), "\"\\0\\t\""},
      // U+0085 and U+009B are control characters too; U+00A0 is not.
      {"C1 controls", "x\xC2\x85y\xC2\x9B\xC2\xA0", "\"x\\u{85}y\\u{9b}\xC2\xA0\""},
      {"invalid byte", "p\xFFq", "\"p\xEF\xBF\xBDq\""},
      {"not UTF-8 before a quote", "\xC2\"", "\"\xEF\xBF\xBD\\\"\""},
      {"plain UTF-8", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture(text_config());
    // A fresh Capture per case keeps lines() down to this one event.
    event("zoa_stack", Level::Info, "m", {text("v", c.value)});
    EXPECT_EQ(capture.lines(), std::string(kTime) + "  INFO m v=" + c.shown + "\n");
  }
}

// Display and debug forms and the message are written unquoted, but with control characters escaped
// as in text values and never as bytes that are not UTF-8: they carry text from inputs too (a
// package's compiler version, a path).
TEST(LogText, UnquotedFormsEscapeControlsAndShowInvalidBytesReplaced) {
  struct Case {
    const char* what;
    std::string value;
    std::string shown;
  } cases[] = {
      {"plain", "a \"b\" \\c", "a \"b\" \\c"},
      {"escape sequence and DEL", "v\x1b]0;title\x07\x7f", "v\\u{1b}]0;title\\u{7}\\u{7f}"},
      {"line break and tab", "one\ntwo\tthree\r", "one\\ntwo\\tthree\\r"},
      {"C1 controls", "x\xC2\x9B" "2J\xC2\x85", "x\\u{9b}2J\\u{85}"},
      {"invalid bytes", "a\xFF" "b\xC0", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Capture capture(text_config());
    // The same value is passed as the message, as a display field and as a debug field, so all
    // three unquoted paths must escape it the same way.
    event("zoa_stack", Level::Info, c.value, {display("v", c.value), debug("d", c.value)});
    EXPECT_EQ(capture.lines(),
              std::string(kTime) + "  INFO " + c.shown + " v=" + c.shown + " d=" + c.shown + "\n");
  }
}

TEST(LogText, SpanContextAndLevels) {
  // This single directive with an empty target lets Trace and Debug through for every target, so
  // all five levels can be seen.
  Capture c(Config{Format::Text, Filter{{{{}, 0}}}, false});
  {
    Span span("zoa_stack", Level::Info, "command", {text("command", "load")});
    // The span's prefix appears even though this event's target differs from the span's own
    // target.
    event("zoa_driver", Level::Trace, "poll");
    event("zoa_driver", Level::Debug, "mark");
    event("zoa_stack", Level::Warn, "w");
    event("zoa_stack", Level::Error, "e");
  }
  // Once the span's scope has ended, events carry no prefix again.
  event("zoa_stack", Level::Info, "after");
  EXPECT_EQ(c.lines(),
            "2026-01-02T03:04:05.000006Z TRACE command{command=\"load\"}: poll\n"
            "2026-01-02T03:04:05.000006Z DEBUG command{command=\"load\"}: mark\n"
            "2026-01-02T03:04:05.000006Z  WARN command{command=\"load\"}: w\n"
            "2026-01-02T03:04:05.000006Z ERROR command{command=\"load\"}: e\n"
            "2026-01-02T03:04:05.000006Z  INFO after\n");
}

TEST(LogText, SpanKeepsFieldNamesMadeAtRunTime) {
  Capture c(text_config());
  std::optional<Span> span;
  {
    std::string name = "command_name_built_at_run_time";
    // The name string is overwritten straight after the Span is made, so the expected output only
    // holds if the Span keeps its own copy of field names.
    span.emplace("zoa_stack", Level::Info, "command", std::initializer_list<Field>{text(name, "load")});
    name.assign(name.size(), 'x');
  }
  event("zoa_stack", Level::Info, "m");
  EXPECT_EQ(c.lines(), std::string(kTime) +
                           "  INFO command{command_name_built_at_run_time=\"load\"}: m\n");
}

TEST(LogText, ColourWrapsEachPart) {
  // The timestamp and the = and : separators are dim, the level is green, the span name and braces
  // are bold, and field names are italic. Values are never coloured.
  Capture c(text_config(true));
  Span span("zoa_stack", Level::Info, "command", {text("command", "load")});
  event("zoa_stack", Level::Info, "starting command", {integer("n", 1)});
  EXPECT_EQ(c.lines(),
            "\x1b[2m2026-01-02T03:04:05.000006Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1mcommand\x1b[0m\x1b[1m{\x1b[0m\x1b[3mcommand\x1b[0m\x1b[2m=\x1b[0m\"load\""
            "\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m starting command \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST(LogText, ColourOfEachLevel) {
  struct Case {
    Level level;
    const char* painted;
  } cases[] = {
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, "\x1b[32m INFO\x1b[0m"},  {Level::Warn, "\x1b[33m WARN\x1b[0m"},
      {Level::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.painted);
    // Uses the same pass-everything filter as SpanContextAndLevels so that Trace and Debug reach
    // the output and their colours can be checked.
    Capture capture(Config{Format::Text, Filter{{{{}, 0}}}, true});
    event("zoa_stack", c.level, "m");
    EXPECT_EQ(capture.lines(), "\x1b[2m" + std::string(kTime) + "\x1b[0m " + c.painted + " m\n");
  }
}

TEST(LogJson, KeysInOrderAndSpan) {
  // Colour is turned on here, yet the expected JSON holds no escape codes, so the JSON format must
  // ignore it.
  Capture c(Config{Format::Json, Filter::info(), true});
  {
    Span span("zoa_stack", Level::Info, "command", {text("command", "load")});
    event("zoa_driver", Level::Info, "loaded",
          {integer("tiles", 64u), boolean("ok", false), display("d", "x"), text("t", "y")});
  }
  event("zoa_driver", Level::Info, "plain");
  // JSON's own escaping, not the text lines': no second escape on top of it.
  event("zoa_package", Level::Info, "read", {display("compiler", "v\x1b[2J")});
  // Keys come in a fixed order, and message leads fields, followed by the fields in the order
  // given. The span object lists its fields before name, and lines written outside any span have
  // no span or spans keys.
  EXPECT_EQ(c.lines(),
            "{\"timestamp\":\"2026-01-02T03:04:05.000006Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"loaded\",\"tiles\":64,\"ok\":false,\"d\":\"x\",\"t\":\"y\"},"
            "\"span\":{\"command\":\"load\",\"name\":\"command\"},"
            "\"spans\":[{\"command\":\"load\",\"name\":\"command\"}]}\n"
            "{\"timestamp\":\"2026-01-02T03:04:05.000006Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"plain\"}}\n"
            "{\"timestamp\":\"2026-01-02T03:04:05.000006Z\",\"level\":\"INFO\",\"fields\":{"
            "\"message\":\"read\",\"compiler\":\"v\\u001b[2J\"}}\n");
}

TEST(LogFilter, SpanNotRecordedWhenItsTargetIsFiltered) {
  Filter filter;
  // The default is warn and only zoa_driver passes Info, so the zoa_stack span is not recorded.
  // The zoa_driver event therefore prints without a prefix while the span is still alive.
  ASSERT_TRUE(Filter::parse("warn,zoa_driver=info", filter));
  Capture c(Config{Format::Text, filter, false});
  Span span("zoa_stack", Level::Info, "command", {text("command", "load")});
  event("zoa_stack", Level::Info, "starting command");
  event("zoa_driver", Level::Info, "loaded");
  EXPECT_EQ(c.lines(), "2026-01-02T03:04:05.000006Z  INFO loaded\n");
}

struct FilterCase {
  const char* text;
  bool parses;
  std::string_view target;
  Level level;
  bool passes;  // with the parsed filter, or "info" when it does not parse
};

TEST(LogFilter, Directives) {
  const FilterCase cases[] = {
      {"", true, "zoa_stack", Level::Error, false},  // set but empty: nothing passes
      {"debug", true, "zoa_elf", Level::Debug, true},
      {"DEBUG", true, "zoa_elf", Level::Trace, false},
      {"off", true, "zoa_elf", Level::Error, false},
      {"info,zoa_driver=trace", true, "zoa_driver", Level::Trace, true},
      {"info,zoa_driver=trace", true, "zoa_elf", Level::Debug, false},
      {"zoa_driver=trace", true, "zoa_elf", Level::Error, false},  // no directive matches
      {"trace,zoa_stack=off", true, "zoa_stack", Level::Error, false},
      {"bogus", false, "zoa_stack", Level::Info, true},  // falls back to info
      {"bogus", false, "zoa_stack", Level::Debug, false},
      {"zoa_stack=loud", false, "zoa_stack", Level::Info, true},
      {"=info", false, "zoa_stack", Level::Info, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Filter f;
    // When a row fails to parse, f is replaced with the info filter, so passes for that row checks
    // the fallback rather than a half-parsed filter.
    EXPECT_EQ(Filter::parse(c.text, f), c.parses);
    if (!c.parses) f = Filter::info();
    EXPECT_EQ(f.enabled(c.target, c.level), c.passes);
  }
}

TEST(LogConfig, Environment) {
  // This test changes the process environment and ends by unsetting all three variables.
  setenv("ZOA_LOG_FORMAT", "JSON", 1);
  setenv("NO_COLOR", "", 1);
  unsetenv("ZOA_LOG");
  auto config = config_from_environment();
  EXPECT_EQ(config.format, Format::Text);  // only lower-case "json" selects JSON
  // Colour stays on here because NO_COLOR is set but empty.
  EXPECT_TRUE(config.colour);              // NO_COLOR set but empty leaves colour on
  EXPECT_TRUE(config.filter.enabled("zoa_stack", Level::Info));
  EXPECT_FALSE(config.filter.enabled("zoa_stack", Level::Debug));
  setenv("ZOA_LOG_FORMAT", "json", 1);
  setenv("NO_COLOR", "1", 1);
  // Setting ZOA_LOG to an empty string yields the empty filter, which blocks even Error, whereas
  // leaving it unset gave the info default above.
  setenv("ZOA_LOG", "", 1);
  config = config_from_environment();
  EXPECT_EQ(config.format, Format::Json);
  EXPECT_FALSE(config.colour);
  EXPECT_FALSE(config.filter.enabled("zoa_stack", Level::Error));
  unsetenv("ZOA_LOG_FORMAT");
  unsetenv("NO_COLOR");
  unsetenv("ZOA_LOG");
}

}  // namespace
}  // namespace zoa::log
