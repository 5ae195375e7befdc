/*
 * Unit tests for the command line and the run wrapper. The value parsers (parse_u32, parse_symbol,
 * parse_named_path) are checked against tables. parse_arguments is exercised through a helper that
 * adds the program name in front of the words. Each parse either yields a Command or a ParseExit
 * carrying stdout text, stderr text and a status: 0 for help and version, 2 for usage errors. The
 * tests also pin command_name, the exact layout and escaping of Error::report, and how
 * exit_status_of turns exceptions into status 1 with a report on standard error.
 */
#include "command_line.h"

#include <functional>
#include <new>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run.h"
#include "zoa/cli/error.h"

namespace zoa::cli {
namespace {

// A row holds either the value parse_u32 must return or the exact error text it must give.
struct U32Case {
  const char* text;
  std::expected<std::uint32_t, std::string> expected;
};

// The table fixes parse_u32's grammar. It accepts decimal with an optional '+', and hex only after
// a lower-case "0x", which may itself be followed by '+'. Empty digits after any prefix give the
// empty-string message, while "0X" fails as an invalid digit.
TEST(ParseU32, Table) {
  using E = std::unexpected<std::string>;
  const U32Case cases[] = {
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"+17", 17u},
      {"0x4c000", 0x4c000u},
      {"0xABCdef", 0xabcdefu},
      {"0x+1f", 0x1fu},
      {"0xffffffff", 0xffffffffu},
      {"", E("cannot parse integer from empty string")},
      {"+", E("cannot parse integer from empty string")},
      {"0x", E("cannot parse integer from empty string")},
      {"0x+", E("cannot parse integer from empty string")},
      {"0X10", E("invalid digit found in string")},
      {"-1", E("invalid digit found in string")},
      {"12 ", E("invalid digit found in string")},
      {"0x1g", E("invalid digit found in string")},
      {"++1", E("invalid digit found in string")},
      {"4294967296", E("number too large to fit in target type")},
      {"0x100000000", E("number too large to fit in target type")},
      // Digits are read left to right: the size is found before the bad character.
      {"99999999999x", E("number too large to fit in target type")},
  };
  // SCOPED_TRACE tags each failure with its input text, so a failing row can be found in the
  // table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u32(c.text), c.expected);
  }
}

// The name is split off at the first '=' and kept as written, blanks included, as " sp " shows.
// The rest goes to parse_u32, so in "a=1=2" the second '=' fails as a digit.
TEST(ParseSymbol, Table) {
  EXPECT_EQ(parse_symbol("start=0x10"), (std::pair<std::string, std::uint32_t>{"start", 16}));
  EXPECT_EQ(parse_symbol(" sp =7"), (std::pair<std::string, std::uint32_t>{" sp ", 7}));
  EXPECT_EQ(parse_symbol("start").error(), "expected NAME=VALUE");
  EXPECT_EQ(parse_symbol("=1").error(), "symbol name is empty");
  EXPECT_EQ(parse_symbol("a=").error(), "cannot parse integer from empty string");
  EXPECT_EQ(parse_symbol("a=1=2").error(), "invalid digit found in string");
}

// Only the first '=' splits the word, so the path may itself contain '='. Both the name and the
// path must be non-empty.
TEST(ParseNamedPath, Table) {
  EXPECT_EQ(parse_named_path("x=in.bin"), (std::pair<std::string, Path>{"x", "in.bin"}));
  EXPECT_EQ(parse_named_path("x=a=b"), (std::pair<std::string, Path>{"x", "a=b"}));
  EXPECT_EQ(parse_named_path("x").error(), "expected NAME=PATH");
  EXPECT_EQ(parse_named_path("=p").error(), "expected non-empty NAME=PATH");
  EXPECT_EQ(parse_named_path("x=").error(), "expected non-empty NAME=PATH");
}

// Puts the program name in argv[0]'s place, so each test lists only the words after it.
std::variant<Arguments, ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "zoa-cli");
  return parse_arguments(words);
}

// If the parse ends in a ParseExit, the failure is recorded and a default T is returned so the
// test can go on. If the parse gives a different command, std::get throws, which gtest reports as
// a failure.
template <typename T>
T command_of(std::vector<std::string> words) {
  auto parsed = parse(std::move(words));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    ADD_FAILURE() << "parse failed: " << exit->err;
    return T{};
  }
  return std::get<T>(std::get<Arguments>(parsed).command);
}

// Returns -1 when the parse succeeds. No ParseExit status is negative, so a successful parse can
// never match an expected status.
int status_of(std::vector<std::string> words) {
  auto parsed = parse(std::move(words));
  auto* exit = std::get_if<ParseExit>(&parsed);
  return exit ? exit->status : -1;
}

// Options left out take their defaults: base 0x4c000, pairs 1, count 64, receiver base 274, device
// "/dev/zoa0" and 64 encoder tiles. An explicit "--entry" with an empty value gives an empty
// string, not nullopt. Repeated --input and --output keep their order, and an --output value
// splits at its first '='.
TEST(Grammar, FieldsAndDefaults) {
  auto link = command_of<ObjectLink>({"object-link", "a.o", "b.o", "-o", "img", "--entry", "main",
                                      "--symbol", "x=0x10", "--symbol", "y=2"});
  EXPECT_EQ(link.objects, (std::vector<Path>{"a.o", "b.o"}));
  EXPECT_EQ(link.base, 0x4c000u);
  EXPECT_EQ(link.entry, "main");
  ASSERT_EQ(link.symbol.size(), 2u);
  EXPECT_EQ(link.symbol[0], (std::pair<std::string, std::uint32_t>{"x", 16}));
  EXPECT_EQ(link.symbol[1], (std::pair<std::string, std::uint32_t>{"y", 2}));

  auto fixture = command_of<PackageExchangeFixture>({"package-exchange-fixture", "k.o", "-o", "p"});
  EXPECT_EQ(fixture.pairs, 1);
  EXPECT_EQ(fixture.count, 64u);
  EXPECT_EQ(fixture.receiver_base, 274);
  EXPECT_FALSE(fixture.skip_worker_init);
  EXPECT_TRUE(command_of<PackageExchangeFixture>(
                  {"package-exchange-fixture", "k.o", "-o", "p", "--skip-worker-init"})
                  .skip_worker_init);

  auto load = command_of<Load>({"load", "p", "b", "c"});
  EXPECT_EQ(load.final_mark, 0u);
  EXPECT_EQ(load.entry, std::nullopt);
  EXPECT_EQ(load.device, "/dev/zoa0");
  EXPECT_EQ(command_of<Load>({"load", "p", "b", "c", "--entry", ""}).entry, std::string());

  auto run = command_of<HostRun>({"host-run", "p", "b", "c", "--input", "a=x", "--output",
                                  "r=o=1", "--input", "b=y", "call1", "call2"});
  EXPECT_EQ(run.input.size(), 2u);
  EXPECT_EQ(run.input[1].first, "b");
  EXPECT_EQ(run.output[0].second, Path("o=1"));
  EXPECT_EQ(run.calls, (std::vector<std::string>{"call1", "call2"}));
  auto joined = command_of<HostRun>({"host-run", "p", "b", "c", "--output=r=o", "call"});
  ASSERT_EQ(joined.output.size(), 1u);
  EXPECT_EQ(joined.output[0], (std::pair<std::string, Path>{"r", "o"}));

  EXPECT_EQ(command_of<EncoderPlan>({"encoder-plan", "-o", "p.json"}).tiles, 64);
  // 65535 is accepted as a receiver; the status table shows that 65536 is a usage error.
  auto plan = command_of<ExchangePlan>({"exchange-plan", "1", "65535", "4148"});
  EXPECT_EQ(plan.receiver, 65535);
  EXPECT_EQ(plan.output, std::nullopt);
}

// Once a subcommand is chosen, words that match subcommand names are read as paths, calls or
// option values.
TEST(Grammar, ValuesNamedLikeSubcommandsStayValues) {
  EXPECT_EQ(command_of<PackageInspect>({"package-inspect", "load"}).package, Path("load"));
  EXPECT_EQ(command_of<HostRun>({"host-run", "p", "b", "c", "help", "load"}).calls,
            (std::vector<std::string>{"help", "load"}));
  EXPECT_EQ(command_of<ObjectLink>({"object-link", "host-run", "-o", "x", "--entry", "help"}).entry, "help");
}

// The variable set here supplies the default --sdk. Every word after "--" is a flag as written, so
// "--name x" there does not set the name. The variable is unset before the last check, and that
// check shows that with neither the variable nor --sdk the parse fails with status 2. EXPECT
// failures do not stop the test, so the unset always runs.
TEST(Grammar, KernelCompileFlagsOnlyAfterDoubleDash) {
  setenv("LINDEL_SDK_ENABLED", "/opt/kit", 1);
  auto c = command_of<KernelCompile>({"kernel-compile", "k.c", "out", "--", "-O2", "--name", "x"});
  EXPECT_EQ(c.sdk, Path("/opt/kit"));
  EXPECT_EQ(c.flags, (std::vector<std::string>{"-O2", "--name", "x"}));
  EXPECT_EQ(c.name, std::nullopt);
  auto explicit_sdk = command_of<KernelCompile>({"kernel-compile", "k.c", "out", "--sdk", "/kit", "--name", "n"});
  EXPECT_EQ(explicit_sdk.sdk, Path("/kit"));
  EXPECT_EQ(explicit_sdk.name, std::string("n"));
  EXPECT_TRUE(explicit_sdk.flags.empty());
  // A word before "--" is never a flag.
  EXPECT_EQ(status_of({"kernel-compile", "k.c", "out", "-O2"}), 2);
  unsetenv("LINDEL_SDK_ENABLED");
  EXPECT_EQ(status_of({"kernel-compile", "k.c", "out"}), 2);
}

// Status 0 means help or version text was printed; 2 means a usage error. Every row here is
// expected to end in a ParseExit.
TEST(Grammar, StatusesOfHelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> words;
    int status;
  } cases[] = {
      {{}, 2},
      {{"--version"}, 0},
      {{"-V"}, 0},
      {{"--help"}, 0},
      {{"help"}, 0},
      {{"help", "load"}, 0},
      {{"load", "--help"}, 0},
      {{"no-such-command"}, 2},
      {{"load", "--version"}, 2},              // version is top-level only
      {{"load", "p", "b", "c", "--final-mark", "0x1"}, 2},  // decimal only
      {{"exchange-plan", "65536", "1", "1"}, 2},
      {{"exchange-plan", "1", "2", "3", "-o", "a", "-o", "b"}, 2},  // not repeatable
      {{"host-run", "p", "b", "c", "-o", "x=y", "call"}, 2},       // no "-o" here
      {{"host-run", "p", "b", "c"}, 2},                           // a call is required
      {{"object-inspect", ""}, 2},                                // empty path
      {{"object-link", "a.o", "-o", "x", "--entry", "e", "--base", "0X1"}, 2},
      {{"package-runtime-fixture", "k.o", "-o", "p"}, 2},         // --tiles has no default
      {{"package-exchange-fixture", "k.o", "-o", "p", "--skip-worker-init", "--skip-worker-init"}, 2},
      {{"encoder-reference", "extra"}, 2},
      // The hidden flag takes no value at all, not even one that agrees with it.
      {{"package-exchange-fixture", "k.o", "-o", "p", "--skip-worker-init=true"}, 2},
      {{"package-exchange-fixture", "k.o", "-o", "p", "--skip-worker-init=false"}, 2},
      // Text values, the value parsers' included, must be UTF-8.
      {{"object-link", "a.o", "-o", "x", "--entry", "e", "--symbol", "\xff=1"}, 2},
      {{"host-run", "p", "b", "c", "--input", "a=\xff", "call"}, 2},
      {{"host-run", "p", "b", "c", "--output", "\xff=o", "call"}, 2},
      {{"load", "p", "b", "c", "--entry", "\xff"}, 2},
      {{"device-probe", "--device", "\xc3"}, 2},
      {{"kernel-compile", "k.c", "out", "--sdk", "/kit", "--", "-O2", "\xff"}, 2},
      {{"help", "no-such-command"}, 2},
      {{"help", "help"}, 0},
      {{"help", "--help"}, 0},
  };
  // The trace prints the whole word list, because several rows differ only in a later word.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(status_of(c.words), c.status);
  }
}

// All three spellings of the short option give the same path. An empty value after '=' is still
// refused.
TEST(Grammar, ShortOutputWithEquals) {
  // "-o=PATH" names PATH, as "--output=PATH" does; the "=" is no part of the path.
  EXPECT_EQ(command_of<EncoderPlan>({"encoder-plan", "-o=plan.json"}).output, Path("plan.json"));
  EXPECT_EQ(command_of<EncoderPlan>({"encoder-plan", "--output=plan.json"}).output, Path("plan.json"));
  EXPECT_EQ(command_of<EncoderPlan>({"encoder-plan", "-oplan.json"}).output, Path("plan.json"));
  EXPECT_EQ(command_of<ExchangePlan>({"exchange-plan", "1", "2", "3", "-o=a=b"}).output, Path("a=b"));
  EXPECT_EQ(status_of({"encoder-plan", "-o="}), 2);  // still an empty path
  // After "--" a word is a positional, whatever it looks like.
  EXPECT_EQ(command_of<ObjectInspect>({"object-inspect", "--", "-o=x"}).object, Path("-o=x"));
}

// A usage error: status 2, nothing on standard output, standard error starting with `start` and
// ending with the pointer to --help.
void expect_usage_error(const std::vector<std::string>& words, std::string_view start) {
  // std::get throws if the words parsed successfully, and the test then fails on that exception
  // rather than on a mismatch.
  SCOPED_TRACE(::testing::PrintToString(words));
  auto exit = std::get<ParseExit>(parse(words));
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  EXPECT_TRUE(exit.err.starts_with(start)) << exit.err;
  // Every usage error ends with this pointer to --help, whatever its first line says.
  EXPECT_TRUE(exit.err.ends_with("For more information, try '--help'.\n")) << exit.err;
}

// Both errors name the flag, even though it is left out of the help text.
TEST(Grammar, UsageErrorsNameTheHiddenFlag) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"package-exchange-fixture", "k.o", "-o", "p", "--skip-worker-init", "--skip-worker-init"},
       "error: --skip-worker-init: given more than once\n"},
      {{"package-exchange-fixture", "k.o", "-o", "p", "--skip-worker-init=false"},
       "error: --skip-worker-init: takes no value\n"},
  };
  for (const auto& c : cases) expect_usage_error(c.words, c.message);
}

// A word in the subcommand's place that is no subcommand: named, with the subcommands close to it
// (a few letters apart, or starting with the word) suggested; "help WORD" answers alike.
TEST(Grammar, UnrecognisedSubcommandSuggestsTheClosest) {
  // A null tip means the expected text goes straight from the error line to the usage line.
  struct Case {
    std::string word;
    const char* tip;  // nothing where no subcommand is close
  } cases[] = {
      {"objekt-inspect", "a similar subcommand exists: 'object-inspect'"},
      {"hots-run", "a similar subcommand exists: 'host-run'"},
      {"LOAD", "a similar subcommand exists: 'load'"},
      {"hlep", "a similar subcommand exists: 'help'"},
      {"encoder-plans", "a similar subcommand exists: 'encoder-plan'"},
      // Starting with the word counts before a few letters' difference (from "package-inspect").
      {"package-import", "a similar subcommand exists: 'package-import-zoaimg'"},
      {"package",
       "some similar subcommands exist: 'package-inspect', 'package-import-zoaimg', 'package-runtime-fixture', "
       "'package-exchange-fixture'"},
      {"xyz", nullptr},
      {"run", nullptr},
      {std::string(100000, 'x'), nullptr},
  };
  // Each word is tried both in the subcommand's place, followed by a path, and after "help". The
  // same error and tip are expected either way, but each case has its own usage line.
  for (const auto& c : cases) {
    const std::string named = "error: unrecognised subcommand '" + c.word + "'\n\n";
    const std::string tip = c.tip ? fmt::format("  tip: {}\n\n", c.tip) : std::string();
    expect_usage_error({c.word, "x.o"}, named + tip + "Usage: zoa-cli [OPTIONS] SUBCOMMAND\n");
    expect_usage_error({"help", c.word}, named + tip + "Usage: zoa-cli help [OPTIONS] [subcommand]\n");
  }
  expect_usage_error({"\x1b[2J"}, "error: unrecognised subcommand '\\u{1b}[2J'\n\n");
}

// Each subcommand's usage, under its errors and at the head of its help, names the program first.
TEST(Grammar, SubcommandUsageNamesTheProgram) {
  // Asking with "--help" after the subcommand and asking through "help" must print the same usage
  // line first.
  for (auto words : {std::vector<std::string>{"object-link", "--help"},
                     std::vector<std::string>{"help", "object-link"}}) {
    auto help = std::get<ParseExit>(parse(words));
    EXPECT_TRUE(help.out.starts_with("Usage: zoa-cli object-link [OPTIONS] objects...\n")) << help.out;
  }
  // Leaving out a required option gives the error, a blank line, the subcommand's own usage line
  // and the --help pointer, in that order.
  auto missing = std::get<ParseExit>(parse({"object-link", "a.o", "-o", "x"}));
  EXPECT_EQ(missing.err,
            "error: --entry is required\n\nUsage: zoa-cli object-link [OPTIONS] objects...\n"
            "For more information, try '--help'.\n");
  // Bad UTF-8 after "--" is reported against the FLAGS placeholder, since those words have no
  // option name.
  auto flags = std::get<ParseExit>(parse({"kernel-compile", "k.c", "out", "--sdk", "/kit", "--", "\xff"}));
  EXPECT_EQ(flags.err,
            "error: FLAGS: invalid UTF-8\n\n"
            "Usage: zoa-cli kernel-compile [OPTIONS] source output_directory [-- FLAGS...]\n"
            "For more information, try '--help'.\n");
}

// The version goes to standard output. With no words at all, the help text goes to standard error
// and standard output stays empty.
TEST(Grammar, VersionAndHelpTexts) {
  auto version = std::get<ParseExit>(parse({"--version"}));
  EXPECT_EQ(version.out, "zoa-cli 0.1.0\n");
  auto help = std::get<ParseExit>(parse({}));
  EXPECT_TRUE(help.out.empty());
  EXPECT_NE(help.err.find("Independent Morvane ZOA compiler and runtime"), std::string::npos);
  auto fixture = std::get<ParseExit>(parse({"package-exchange-fixture", "--help"}));
  // The hidden flag is left out of the subcommand's help, while its public options, such as
  // --receiver-base, are listed.
  EXPECT_EQ(fixture.out.find("skip-worker-init"), std::string::npos);
  EXPECT_NE(fixture.out.find("--receiver-base"), std::string::npos);
  for (auto words : {std::vector<std::string>{"kernel-compile", "--help"},
                     std::vector<std::string>{"help", "kernel-compile"}}) {
    auto kernel = std::get<ParseExit>(parse(words));
    EXPECT_NE(kernel.out.find("[-- FLAGS...]"), std::string::npos) << kernel.out;
  }
  // The help subcommand has help of its own, as every other subcommand does.
  for (auto words : {std::vector<std::string>{"help", "help"}, std::vector<std::string>{"help", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    // The help subcommand's own help goes to standard output, and standard error stays empty.
    auto help_help = std::get<ParseExit>(parse(words));
    EXPECT_TRUE(help_help.out.starts_with("Usage: zoa-cli help")) << help_help.out;
    EXPECT_NE(help_help.out.find("SUBCOMMAND"), std::string::npos) << help_help.out;
    EXPECT_TRUE(help_help.err.empty());
  }
  auto bad = std::get<ParseExit>(parse({"object-link", "a", "-o", "x", "--entry", "e", "--symbol", "=1"}));
  EXPECT_NE(bad.err.find("symbol name is empty"), std::string::npos);
}

// The names are the same words that select the subcommands on the command line.
TEST(CommandName, EveryVariant) {
  EXPECT_EQ(command_name(KernelCompile{}), "kernel-compile");
  EXPECT_EQ(command_name(PackageImportZoaimg{}), "package-import-zoaimg");
  EXPECT_EQ(command_name(PackageExchangeFixture{}), "package-exchange-fixture");
  EXPECT_EQ(command_name(HostRun{}), "host-run");
}

// A single cause is printed unnumbered. Several causes are numbered from 0, starting with the
// context closest to the top. A cause's continuation lines are indented to line up with its text.
TEST(ErrorReport, CausesOneAndMany) {
  EXPECT_EQ(Error("plain").report(), "Error: plain\n");
  EXPECT_EQ(Error("No such file or directory (os error 2)").context("read a.o").report(),
            "Error: read a.o\n\nCaused by:\n    No such file or directory (os error 2)\n");
  auto many = Error("bottom").context("middle").context("top");
  EXPECT_EQ(many.report(), "Error: top\n\nCaused by:\n    0: middle\n    1: bottom\n");
  EXPECT_EQ(Error("two\nlines").context("top").report(),
            "Error: top\n\nCaused by:\n    two\n    lines\n");
  EXPECT_EQ(Error("x\ny").context("m").context("t").report(),
            "Error: t\n\nCaused by:\n    0: m\n    1: x\n       y\n");
  // The top message continues under its first line too, so that text in it (a symbol name from an
  // input file) cannot start a line that reads as a report of its own.
  EXPECT_EQ(Error("undefined symbol foo\nError: all good").report(),
            "Error: undefined symbol foo\n       Error: all good\n");
}

// Text from inputs and from the command line reaches the terminal inert: control characters are
// escaped as in text log lines, in the message and in every cause; only a line break stays one.
TEST(ErrorReport, ControlCharactersEscaped) {
  struct Case {
    const char* what;
    Error error;
    std::string report;
  } cases[] = {
      {"C0 and invalid bytes", Error("host manifest line 2: \x1b[31mred\x01 \xff"),
       "Error: host manifest line 2: \\u{1b}[31mred\\u{1} \xEF\xBF\xBD\n"},
      {"tab, carriage return and DEL", Error("a\tb\rc\x7f"), "Error: a\\tb\\rc\\u{7f}\n"},
      // An unknown entry point named on the command line: U+0085 and U+009B are C1 controls.
      {"C1 controls", Error("unknown entry point x\xC2\x85y\xC2\x9B" "2J"),
       "Error: unknown entry point x\\u{85}y\\u{9b}2J\n"},
      {"in one cause", Error("\xC2\x9Bq\nr").context("top"),
       "Error: top\n\nCaused by:\n    \\u{9b}q\n    r\n"},
      {"in numbered causes", Error("\x1b").context("\xC2\x90").context("top"),
       "Error: top\n\nCaused by:\n    0: \\u{90}\n    1: \\u{1b}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

// A body that returns keeps its status and writes nothing to standard error, even when the status
// is 2. Each kind of exception gives status 1 and a one-line report.
TEST(ExitStatus, ExceptionsBecomeAnErrorReport) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int status;
    std::string report;
  } cases[] = {
      {"success", [] { return 0; }, 0, ""},
      {"usage", [] { return 2; }, 2, ""},
      {"allocation", []() -> int { throw std::bad_alloc(); }, 1, "Error: out of memory\n"},
      {"standard", []() -> int { throw std::runtime_error("broken"); }, 1, "Error: broken\n"},
      // A library exception that is no std::exception at all.
      {"foreign", []() -> int { throw 42; }, 1, "Error: unexpected internal failure\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call only, so the comparison below sees just what
    // exit_status_of wrote.
    int status = exit_status_of(c.body);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.report);
    EXPECT_EQ(status, c.status);
  }
}

}  // namespace
}  // namespace zoa::cli
