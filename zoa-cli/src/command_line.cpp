#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zoa/support/file.h"

namespace zoa::cli {
namespace {

constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

// Digits are read left to right, so a value that grows too large is reported as too large even
// when a bad character follows it.
std::expected<std::uint64_t, std::string> parse_digits(std::string_view text, unsigned radix,
                                                       std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string(kEmptyInteger));
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(std::string(kInvalidDigit));
    }
    value = value * radix + digit;
    if (value > max) return std::unexpected(std::string(kTooLarge));
  }
  return value;
}

template <typename T>
std::expected<T, std::string> parse_decimal(std::string_view text) {
  auto value = parse_digits(text, 10, std::numeric_limits<T>::max());
  if (!value) return std::unexpected(value.error());
  return static_cast<T>(*value);
}

std::string_view as_view(const std::string& s) { return s; }

// Validators turn a value parser's message into the parser's usage error for the argument.
template <typename Parse>
CLI::Validator checked_by(Parse parse, std::string name) {
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        auto parsed = parse(as_view(value));
        return parsed ? std::string() : parsed.error();
      },
      std::string(), std::move(name));
}

const CLI::Validator& non_empty_path() {
  static const CLI::Validator v(
      [](std::string& value) { return value.empty() ? std::string("a path may not be empty") : std::string(); },
      std::string(), "PATH");
  return v;
}

const CLI::Validator& utf8_text() {
  static const CLI::Validator v(
      [](std::string& value) { return is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8"); },
      std::string(), "TEXT");
  return v;
}

const CLI::Validator& u16_decimal() {
  static const CLI::Validator v = checked_by(parse_decimal<std::uint16_t>, "U16");
  return v;
}

const CLI::Validator& u32_decimal() {
  static const CLI::Validator v = checked_by(parse_decimal<std::uint32_t>, "U32");
  return v;
}

// The raw text of every argument, converted once parsing has succeeded.
struct Raw {
  std::string source, output_directory, name, sdk;
  std::vector<std::string> flags;
  std::string object;
  std::vector<std::string> objects;
  std::string output, base = "0x4c000", entry;
  std::vector<std::string> symbols;
  std::string sender, receiver, count = "64", tiles = "64";
  std::string package, image, manifest;
  std::string pairs = "1", receiver_base = "274";
  bool skip_worker_init = false;
  std::string device = "/dev/zoa0";
  std::string bootloader, configuration, final_mark = "0";
  std::vector<std::string> inputs, outputs, calls;
  bool name_given = false;   // an empty --name is still a name
  bool entry_given = false;
};

// The value name shown in help: the argument's id in capitals ("--receiver-base" RECEIVER_BASE).
std::string value_name(const std::string& form) {
  std::string id = form.substr(form.rfind(',') == std::string::npos ? 0 : form.rfind(',') + 1);
  while (id.starts_with('-')) id.erase(0, 1);
  for (auto& c : id) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

CLI::Option* add_value(CLI::App* app, const std::string& form, std::string& into) {
  return app->add_option(form, into)->type_name(value_name(form));
}

CLI::Option* path_option(CLI::App* app, const std::string& form, std::string& into) {
  return add_value(app, form, into)->check(non_empty_path());
}

CLI::Option* text_option(CLI::App* app, const std::string& form, std::string& into) {
  return add_value(app, form, into)->check(utf8_text());
}

CLI::Option* list_option(CLI::App* app, const std::string& form, std::vector<std::string>& into) {
  // One value per occurrence, every occurrence kept in command-line order. The value parsers of
  // these options take text, so a value that is not UTF-8 is refused before they see it.
  return app->add_option(form, into)
      ->type_name(value_name(form))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false)
      ->expected(1)
      ->check(utf8_text());
}

struct Grammar {
  CLI::App app{"Independent Morvane ZOA compiler and runtime", "zoa-cli"};
  Raw raw;
  std::vector<std::pair<CLI::App*, std::function<Command(Raw&)>>> subcommands;
  CLI::App* kernel_compile = nullptr;
  CLI::App* help = nullptr;
  std::string help_target;

  Grammar() {
    app.set_version_flag("-V,--version", "zoa-cli 0.1.0");
    app.require_subcommand(1);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    build();
    // Listed in the help text; parse_arguments answers it before the parser runs. Its one
    // argument is declared only so that its own help shows it.
    help = app.add_subcommand("help");
    help->add_option("subcommand", help_target)->type_name("SUBCOMMAND");
  }

  CLI::App* add(std::string name, std::function<Command(Raw&)> make) {
    CLI::App* sub = app.add_subcommand(std::move(name));
    sub->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    subcommands.emplace_back(sub, std::move(make));
    return sub;
  }

  void build() {
    Raw& r = raw;

    kernel_compile = add("kernel-compile", [](Raw& r) -> Command {
      KernelCompile c{r.source, r.output_directory, std::nullopt, r.sdk, r.flags};
      if (r.name_given) c.name = r.name;
      return c;
    });
    path_option(kernel_compile, "source", r.source)->required();
    path_option(kernel_compile, "output_directory", r.output_directory)->required();
    name_option = text_option(kernel_compile, "--name", r.name);
    path_option(kernel_compile, "--sdk", r.sdk)->envname("LINDEL_SDK_ENABLED")->required();

    auto* inspect = add("object-inspect", [](Raw& r) -> Command { return ObjectInspect{r.object}; });
    path_option(inspect, "object", r.object)->required();

    auto* link = add("object-link", [](Raw& r) -> Command {
      ObjectLink c;
      for (auto& o : r.objects) c.objects.emplace_back(o);
      c.output = r.output;
      c.base = *parse_u32(r.base);
      c.entry = r.entry;
      for (auto& s : r.symbols) c.symbol.push_back(*parse_symbol(s));
      return c;
    });
    link->add_option("objects", r.objects)
        ->type_name("OBJECTS")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(non_empty_path());
    path_option(link, "-o,--output", r.output)->required();
    add_value(link, "--base", r.base)->check(checked_by(parse_u32, "BASE"));
    text_option(link, "--entry", r.entry)->required();
    list_option(link, "--symbol", r.symbols)->check(checked_by(parse_symbol, "SYMBOL"));

    auto* plan = add("exchange-plan", [](Raw& r) -> Command {
      ExchangePlan c;
      c.sender = *parse_decimal<std::uint16_t>(r.sender);
      c.receiver = *parse_decimal<std::uint16_t>(r.receiver);
      c.count = *parse_decimal<std::uint32_t>(r.count);
      if (!r.output.empty()) c.output = r.output;
      return c;
    });
    add_value(plan, "sender", r.sender)->required()->check(u16_decimal());
    add_value(plan, "receiver", r.receiver)->required()->check(u16_decimal());
    add_value(plan, "count", r.count)->required()->check(u32_decimal());
    path_option(plan, "-o,--output", r.output);

    auto* encoder_plan = add("encoder-plan", [](Raw& r) -> Command {
      return EncoderPlan{r.output, *parse_decimal<std::uint16_t>(r.tiles)};
    });
    path_option(encoder_plan, "-o,--output", r.output)->required();
    add_value(encoder_plan, "--tiles", r.tiles)->check(u16_decimal());

    add("encoder-reference", [](Raw&) -> Command { return EncoderReference{}; });

    auto* package_inspect =
        add("package-inspect", [](Raw& r) -> Command { return PackageInspect{r.package}; });
    path_option(package_inspect, "package", r.package)->required();

    auto* import = add("package-import-zoaimg", [](Raw& r) -> Command {
      return PackageImportZoaimg{r.image, r.manifest, r.output};
    });
    path_option(import, "image", r.image)->required();
    path_option(import, "manifest", r.manifest)->required();
    path_option(import, "-o,--output", r.output)->required();

    auto* runtime = add("package-runtime-fixture", [](Raw& r) -> Command {
      return PackageRuntimeFixture{r.object, r.output, *parse_decimal<std::uint32_t>(r.tiles)};
    });
    path_option(runtime, "object", r.object)->required();
    path_option(runtime, "-o,--output", r.output)->required();
    add_value(runtime, "--tiles", r.tiles)->required()->check(u32_decimal());

    auto* exchange = add("package-exchange-fixture", [](Raw& r) -> Command {
      PackageExchangeFixture c;
      c.object = r.object;
      c.output = r.output;
      c.pairs = *parse_decimal<std::uint16_t>(r.pairs);
      c.count = *parse_decimal<std::uint32_t>(r.count);
      c.receiver_base = *parse_decimal<std::uint16_t>(r.receiver_base);
      c.skip_worker_init = r.skip_worker_init;
      return c;
    });
    path_option(exchange, "object", r.object)->required();
    path_option(exchange, "-o,--output", r.output)->required();
    add_value(exchange, "--pairs", r.pairs)->check(u16_decimal());
    add_value(exchange, "--count", r.count)->check(u32_decimal());
    add_value(exchange, "--receiver-base", r.receiver_base)->check(u16_decimal());
    // Hidden from help. The parser names a hidden option as "" in its own errors and would take
    // "--skip-worker-init=false" as a value, so parse_arguments polices both forms itself.
    skip_worker_init_option = exchange->add_flag("--skip-worker-init", r.skip_worker_init)
                                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
                                  ->group("");

    auto* probe = add("device-probe", [](Raw& r) -> Command { return DeviceProbe{r.device}; });
    text_option(probe, "--device", r.device);

    auto* load = add("load", [](Raw& r) -> Command {
      Load c;
      c.package = r.package;
      c.bootloader = r.bootloader;
      c.configuration = r.configuration;
      c.final_mark = *parse_decimal<std::uint32_t>(r.final_mark);
      if (r.entry_given) c.entry = r.entry;
      c.device = r.device;
      return c;
    });
    path_option(load, "package", r.package)->required();
    path_option(load, "bootloader", r.bootloader)->required();
    path_option(load, "configuration", r.configuration)->required();
    add_value(load, "--final-mark", r.final_mark)->check(u32_decimal());
    entry_option = text_option(load, "--entry", r.entry);
    text_option(load, "--device", r.device);

    auto* run = add("host-run", [](Raw& r) -> Command {
      HostRun c;
      c.package = r.package;
      c.bootloader = r.bootloader;
      c.configuration = r.configuration;
      c.device = r.device;
      for (auto& i : r.inputs) c.input.push_back(*parse_named_path(i));
      for (auto& o : r.outputs) c.output.push_back(*parse_named_path(o));
      c.calls = r.calls;
      return c;
    });
    path_option(run, "package", r.package)->required();
    path_option(run, "bootloader", r.bootloader)->required();
    path_option(run, "configuration", r.configuration)->required();
    text_option(run, "--device", r.device);
    list_option(run, "--input", r.inputs)->check(checked_by(parse_named_path, "INPUT"));
    list_option(run, "--output", r.outputs)->check(checked_by(parse_named_path, "OUTPUT"));
    run->add_option("calls", r.calls)
        ->type_name("CALLS")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(utf8_text());
  }

  CLI::Option* name_option = nullptr;
  CLI::Option* entry_option = nullptr;
  CLI::Option* skip_worker_init_option = nullptr;
};

// The kit flags never reach the parser (parse_arguments takes them off after "--"), so the usage
// line of "kernel-compile" is told about them here. A subcommand's usage names the program first.
std::string help_of(const Grammar& grammar, const CLI::App* sub) {
  if (sub == &grammar.app) return sub->help();
  std::string text = sub->help(grammar.app.get_name());
  if (sub == grammar.kernel_compile) {
    if (auto end = text.find('\n'); end != std::string::npos) text.insert(end, " [-- FLAGS...]");
  }
  return text;
}

// The "Usage:" line of `sub`'s help (the top level's starts with its description).
std::string usage_of(const Grammar& grammar, const CLI::App* sub) {
  const std::string help = help_of(grammar, sub);
  std::size_t start = help.starts_with("Usage:") ? 0 : help.find("\nUsage:");
  if (start == std::string::npos) return {};
  if (start > 0) ++start;
  return help.substr(start, help.find('\n', start) + 1 - start);
}

// The message may quote arguments as they were typed, so its control characters are escaped: no
// argument can start a line of its own or move the terminal's cursor. `tip` goes between the
// message and the usage.
std::string usage_error(const Grammar& grammar, const CLI::App* sub, std::string_view message,
                        std::string_view tip = {}) {
  std::string text = fmt::format("error: {}\n\n", escape_controls(message));
  if (!tip.empty()) text += fmt::format("  tip: {}\n\n", tip);
  return text + usage_of(grammar, sub) + "For more information, try '--help'.\n";
}

// Optimal string alignment distance: insertions, deletions, substitutions and transpositions of
// two neighbouring letters each count one; letters compare without case.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  const std::size_t width = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * width);
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * width + j]; };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = at(i - 1, j - 1) + (same(a[i - 1], b[j - 1]) ? 0 : 1);
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, substitution});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(a.size(), b.size());
}

// The subcommands closest to a word that is none: every one that starts with it, or else those
// fewest letters from it, up to a third of its length (one letter at least, three at most), so
// that a short word is not matched by a subcommand that merely has as many letters.
std::vector<std::string> closest_subcommands(const std::vector<std::string>& names, std::string_view word) {
  constexpr std::size_t kStartsWithWord = 0;
  const std::size_t farthest = std::clamp<std::size_t>(word.size() / 3, 1, 3);
  std::size_t best = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> closest;
  for (const auto& name : names) {
    std::size_t score = kStartsWithWord;
    if (word.empty() || !name.starts_with(word)) {
      // Lengths that differ by more than `farthest` are farther apart than that; a long argument is
      // not compared letter by letter.
      const std::size_t longer = std::max(word.size(), name.size());
      if (longer - std::min(word.size(), name.size()) > farthest) continue;
      score = edit_distance(word, name);
    }
    if (score > farthest || score > best) continue;
    if (score < best) closest.clear(), best = score;
    closest.push_back(name);
  }
  return closest;
}

// Every subcommand's name, "help" last, in the order the help text lists them.
std::vector<std::string> subcommand_names(const Grammar& grammar) {
  std::vector<std::string> names;
  for (const auto& [sub, make] : grammar.subcommands) names.push_back(sub->get_name());
  names.push_back(grammar.help->get_name());
  return names;
}

// The subcommand named exactly `word`, "help" included; nullptr where none is.
const CLI::App* find_subcommand(const Grammar& grammar, std::string_view word) {
  if (word == grammar.help->get_name()) return grammar.help;
  for (const auto& [sub, make] : grammar.subcommands) {
    if (sub->get_name() == word) return sub;
  }
  return nullptr;
}

// The subcommand that the parser reached before it stopped, or the top level where it reached none.
const CLI::App* reached_subcommand(const CLI::App& app) {
  const CLI::App* reached = &app;
  for (const auto* sub : app.get_subcommands()) reached = sub;
  return reached;
}

std::string unrecognised_subcommand(const Grammar& grammar, const CLI::App* sub, std::string_view word) {
  std::string tip;
  if (auto closest = closest_subcommands(subcommand_names(grammar), word); closest.size() == 1) {
    tip = fmt::format("a similar subcommand exists: '{}'", closest.front());
  } else if (!closest.empty()) {
    tip = fmt::format("some similar subcommands exist: '{}'", fmt::join(closest, "', '"));
  }
  return usage_error(grammar, sub, fmt::format("unrecognised subcommand '{}'", word), tip);
}

}  // namespace

std::string_view command_name(const Command& command) {
  static constexpr std::string_view kNames[] = {
      "kernel-compile",         "object-inspect",          "object-link",     "exchange-plan",
      "encoder-plan",           "encoder-reference",       "package-inspect", "package-import-zoaimg",
      "package-runtime-fixture", "package-exchange-fixture", "device-probe",    "load",
      "host-run"};
  static_assert(std::size(kNames) == std::variant_size_v<Command>);
  return kNames[command.index()];
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto value = text.starts_with("0x") ? parse_digits(text.substr(2), 16, kMax)
                                      : parse_digits(text, 10, kMax);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

std::expected<std::pair<std::string, std::uint32_t>, std::string> parse_symbol(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::unexpected(std::string("expected NAME=VALUE"));
  if (eq == 0) return std::unexpected(std::string("symbol name is empty"));
  auto value = parse_u32(text.substr(eq + 1));
  if (!value) return std::unexpected(value.error());
  return std::pair{std::string(text.substr(0, eq)), *value};
}

std::expected<std::pair<std::string, Path>, std::string> parse_named_path(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::unexpected(std::string("expected NAME=PATH"));
  if (eq == 0 || eq + 1 == text.size()) {
    return std::unexpected(std::string("expected non-empty NAME=PATH"));
  }
  return std::pair{std::string(text.substr(0, eq)), Path(std::string(text.substr(eq + 1)))};
}

std::variant<Arguments, ParseExit> parse_arguments(const std::vector<std::string>& args) {
  auto grammar = std::make_unique<Grammar>();
  CLI::App& app = grammar->app;

  if (args.size() <= 1) return ParseExit{2, {}, app.help()};
  // A word in the subcommand's place (the top level's options all start with "-") that is none: the
  // parser would only say that a subcommand is required.
  if (!args[1].starts_with('-') && !find_subcommand(*grammar, args[1])) {
    return ParseExit{2, {}, unrecognised_subcommand(*grammar, &app, args[1])};
  }

  // "kernel-compile" takes its kit flags only after "--": every word after the first "--" is a
  // flag, whatever it looks like, and no word before it ever is.
  std::vector<std::string> words(args.begin() + 1, args.end());
  std::vector<std::string> flags;
  bool have_flags = false;
  if (!words.empty() && words.front() == "kernel-compile") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "--") {
        flags.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
        words.resize(i);
        have_flags = true;
        break;
      }
    }
  }

  // Before any "--": "-o=PATH" means the path PATH, as "--output=PATH" does (the parser would keep
  // the "="), and the hidden flag takes no value and may be given once.
  const bool exchange_fixture = words.front() == "package-exchange-fixture";
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    if (words[i].starts_with("-o=")) {
      std::string value = words[i].substr(3);
      words[i] = "-o";
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(value));
      ++i;
    } else if (exchange_fixture && words[i].starts_with("--skip-worker-init=")) {
      return ParseExit{2, {}, usage_error(*grammar, find_subcommand(*grammar, words.front()),
                                      "--skip-worker-init: takes no value")};
    }
  }

  // "help" alone shows the top-level help, "help SUBCOMMAND" that subcommand's; "help help" and
  // "help --help" show the help subcommand's own, as "SUBCOMMAND --help" does for the others.
  if (words.front() == "help") {
    if (words.size() == 1) return ParseExit{0, app.help(), {}};
    if (words[1] == "-h" || words[1] == "--help") {
      return ParseExit{0, help_of(*grammar, grammar->help), {}};
    }
    if (const auto* sub = find_subcommand(*grammar, words[1])) {
      return ParseExit{0, help_of(*grammar, sub), {}};
    }
    return ParseExit{2, {}, unrecognised_subcommand(*grammar, grammar->help, words[1])};
  }

  // CLI11 takes its arguments last first.
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_of(*grammar, reached_subcommand(app)), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, {}, usage_error(*grammar, reached_subcommand(app), e.what())};
  }

  for (auto& [sub, make] : grammar->subcommands) {
    if (!sub->parsed()) continue;
    if (have_flags) {
      for (const auto& f : flags) {
        if (!is_valid_utf8(f)) return ParseExit{2, {}, usage_error(*grammar, sub, "FLAGS: invalid UTF-8")};
      }
    }
    if (grammar->skip_worker_init_option->count() > 1) {
      return ParseExit{2, {}, usage_error(*grammar, sub, "--skip-worker-init: given more than once")};
    }
    grammar->raw.name_given = grammar->name_option->count() > 0;
    grammar->raw.entry_given = grammar->entry_option->count() > 0;
    grammar->raw.flags = flags;
    return Arguments{make(grammar->raw)};
  }
  return ParseExit{2, {}, "error: a subcommand is required\n"};
}

}  // namespace zoa::cli
