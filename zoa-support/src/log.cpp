/*
 * Writes structured log lines to stdout, or to a test string, through one process-wide subscriber
 * that holds the installed config and a stack of entered spans. An event passes only if install
 * has run and the filter's most specific directive allows its target and level. It is then
 * rendered either as a text line, optionally ANSI-coloured, prefixed by every entered span, or as
 * a one-line JSON object. Span pushes its entry on construction and pops on destruction, so spans
 * must end in reverse order of entry.
 */
#include "zoa/support/log.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zoa/support/file.h"

namespace zoa::log {
namespace {

// One above the value parse_level gives "error", so an "off" directive enables no level numbered 0
// to 4.
constexpr int kOff = 5;

struct EnteredSpan {
  std::string name;
  std::vector<Field> fields;
};

struct Subscriber {
  bool installed = false;
  Config config;
  // Innermost span last; each entry corresponds to a live Span whose constructor passed the
  // filter.
  std::vector<EnteredSpan> spans;
  std::string* sink = nullptr;  // tests only
  std::string fixed_timestamp;  // tests only
};

Subscriber& subscriber() {
  static Subscriber s;
  return s;
}

// Stable storage for span field names: set nodes never move.
std::string_view intern(std::string_view name) {
  // std::less<> allows lookup by string_view; emplacing an existing name returns the existing
  // node, and names are never erased, so views stay valid for the process's lifetime.
  static std::set<std::string, std::less<>> names;
  return *names.emplace(name).first;
}

// Matching ignores case, so "WARN" gives 3, while "warning" gives nullopt.
std::optional<int> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string timestamp() {
  auto& s = subscriber();
  if (!s.fixed_timestamp.empty()) return s.fixed_timestamp;
  auto now = std::chrono::system_clock::now();
  // Whole seconds go to gmtime_r, and micros % 1000000 supplies the six-digit fraction in UTC.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for values outside the enumerators.
  return "INFO";
}

// Returns ANSI SGR foreground codes: magenta, blue, green, yellow and red.
int level_colour(Level level) {
  switch (level) {
    case Level::Trace: return 35;
    case Level::Debug: return 34;
    case Level::Info: return 32;
    case Level::Warn: return 33;
    case Level::Error: return 31;
  }
  return 0;
}

std::string plain_value(const Field& f) {
  switch (f.form) {
    // Every form may carry text from inputs (a path, a package's compiler version), so control
    // characters are escaped in all of them: a terminal must not act on what an input holds.
    case FieldForm::Text: return quote_text(f.text);
    case FieldForm::Display:
    case FieldForm::Debug: return escape_controls(f.text);
    case FieldForm::Signed: return std::to_string(f.signed_value);
    case FieldForm::Unsigned: return std::to_string(f.unsigned_value);
    case FieldForm::Bool: return f.bool_value ? "true" : "false";
  }
  return {};
}

// When colour is on, wraps text in an SGR code and a reset; otherwise it returns the text
// unchanged.
class Painter {
 public:
  explicit Painter(bool colour) : colour_(colour) {}
  std::string paint(int code, std::string_view text) const {
    if (!colour_) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }

 private:
  bool colour_;
};

constexpr int kBold = 1;
constexpr int kDim = 2;
constexpr int kItalic = 3;

std::string render_field(const Painter& p, const Field& f) {
  return p.paint(kItalic, f.name) + p.paint(kDim, "=") + plain_value(f);
}

// Builds the line as: timestamp, level right-aligned to five columns, each span as name{fields}:
// from outermost to innermost, then the message and event fields, each preceded by a space.
std::string text_line(Level level, std::string_view message, std::initializer_list<Field> fields) {
  const auto& s = subscriber();
  Painter p(s.config.colour);
  std::string line = p.paint(kDim, timestamp());
  line += ' ';
  line += p.paint(level_colour(level), fmt::format("{:>5}", level_name(level)));
  line += ' ';
  if (!s.spans.empty()) {
    for (const auto& span : s.spans) {
      line += p.paint(kBold, span.name);
      if (!span.fields.empty()) {
        line += p.paint(kBold, "{");
        bool first = true;
        for (const auto& f : span.fields) {
          if (!first) line += ' ';
          first = false;
          line += render_field(p, f);
        }
        line += p.paint(kBold, "}");
      }
      line += p.paint(kDim, ":");
    }
    // Separates the span prefix from the message only when at least one span is entered.
    line += ' ';
  }
  // The message is escaped like field values, for the same terminal reason.
  line += escape_controls(message);
  for (const auto& f : fields) {
    line += ' ';
    line += render_field(p, f);
  }
  line += '\n';
  return line;
}

// Text, Display and Debug fields all become JSON strings, and the JSON library does the escaping.
void put_json(nlohmann::ordered_json& object, const Field& f) {
  std::string name(f.name);
  switch (f.form) {
    case FieldForm::Signed: object[name] = f.signed_value; break;
    case FieldForm::Unsigned: object[name] = f.unsigned_value; break;
    case FieldForm::Bool: object[name] = f.bool_value; break;
    default: object[name] = f.text; break;
  }
}

std::string json_line(Level level, std::string_view message, std::initializer_list<Field> fields) {
  const auto& s = subscriber();
  nlohmann::ordered_json line;
  line["timestamp"] = timestamp();
  line["level"] = level_name(level);
  // ordered_json keeps insertion order, so "message" comes before the event's own fields.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["message"] = std::string(message);
  for (const auto& f : fields) put_json(object, f);
  line["fields"] = std::move(object);
  if (!s.spans.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& span : s.spans) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      for (const auto& f : span.fields) put_json(entry, f);
      // Written after the span's fields, so it takes the place of a field also called "name".
      entry["name"] = span.name;
      list.push_back(std::move(entry));
    }
    // "span" copies the innermost entry before the list is moved into "spans".
    line["span"] = list.back();
    line["spans"] = std::move(list);
  }
  // Prints on a single line; the replace handler substitutes invalid UTF-8 instead of throwing.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void write_line(const std::string& line) {
  auto& s = subscriber();
  // A test sink takes all output while it is set.
  if (s.sink) {
    *s.sink += line;
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

Field text(std::string_view name, std::string_view value) {
  return Field{name, FieldForm::Text, std::string(value)};
}
Field display(std::string_view name, std::string_view value) {
  return Field{name, FieldForm::Display, std::string(value)};
}
Field debug(std::string_view name, std::string_view value) {
  return Field{name, FieldForm::Debug, std::string(value)};
}
Field boolean(std::string_view name, bool value) {
  Field f{name, FieldForm::Bool, {}};
  f.bool_value = value;
  return f;
}

// Accepts comma-separated pieces, each either a bare level (global) or target=level; empty pieces
// are skipped. Any bad piece fails the whole parse and leaves out untouched. "warn,
// zoa::elf=trace" gives [{"",3},{"zoa::elf",0}].
bool Filter::parse(std::string_view text, Filter& out) {
  Filter result;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(piece);
      if (!level) return false;
      result.directives.push_back({{}, *level});
    } else {
      std::string_view target = trim(piece.substr(0, eq));
      auto level = parse_level(trim(piece.substr(eq + 1)));
      if (target.empty() || !level) return false;
      result.directives.push_back({std::string(target), *level});
    }
  }
  out = std::move(result);
  return true;
}

Filter Filter::info() { return Filter{{{{}, static_cast<int>(Level::Info)}}}; }

bool Filter::enabled(std::string_view target, Level level) const {
  // The most specific directive decides: a target directive beats the global one, and among target
  // directives the longest matching prefix wins; the last one given wins a tie.
  const Directive* chosen = nullptr;
  for (const auto& d : directives) {
    // A target directive matches exactly or at a "::" boundary: "zoa::elf" matches
    // "zoa::elf::crel" but not "zoa::elfx".
    bool matches = d.target.empty() || target == d.target ||
                   (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    if (!matches) continue;
    // The global directive has length 0, so any matching target directive beats it. With the
    // filter above, target "zoa" at Debug (1) falls to the global warn (3) and is off.
    if (!chosen || d.target.size() >= chosen->target.size()) chosen = &d;
  }
  // With no matching directive, such as under an empty filter, nothing is enabled.
  return chosen && static_cast<int>(level) >= chosen->level;
}

Config config_from_environment() {
  Config config;
  const char* format = std::getenv("ZOA_LOG_FORMAT");
  // Only the exact value "json" selects JSON; anything else gives text.
  config.format = (format && std::string_view(format) == "json") ? Format::Json : Format::Text;
  const char* filter = std::getenv("ZOA_LOG");
  // An unset or unparsable ZOA_LOG falls back to the single global info directive.
  if (!filter || !Filter::parse(filter, config.filter)) config.filter = Filter::info();
  const char* no_colour = std::getenv("NO_COLOR");
  // NO_COLOR disables colour only when it is non-empty.
  config.colour = !(no_colour && *no_colour);
  return config;
}

// Replaces the whole config and leaves any entered spans in place; until the first call, enabled
// returns false.
void install(const Config& config) {
  auto& s = subscriber();
  s.config = config;
  s.installed = true;
}

bool enabled(std::string_view target, Level level) {
  const auto& s = subscriber();
  return s.installed && s.config.filter.enabled(target, level);
}

void event(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(target, level)) return;
  const auto& s = subscriber();
  write_line(s.config.format == Format::Json ? json_line(level, message, fields)
                                             : text_line(level, message, fields));
}

Span::Span(std::string_view target, Level level, std::string_view name,
           std::initializer_list<Field> fields) {
  // A disabled span pushes nothing, and entered_ is set only after a push, so the destructor pops
  // only what was pushed.
  if (!enabled(target, level)) return;
  EnteredSpan span{std::string(name), std::vector<Field>(fields)};
  // A field's name is a view; the span outlives the caller's expression, so it keeps its own copy.
  for (auto& f : span.fields) f.name = intern(f.name);
  subscriber().spans.push_back(std::move(span));
  entered_ = true;
}

Span::~Span() {
  // Assumes this span is still the innermost; if spans end out of order, this pops another span's
  // entry.
  if (entered_) subscriber().spans.pop_back();
}

// Routes every line into lines_ and freezes the timestamp so that output can be compared exactly.
CaptureForTests::CaptureForTests(const Config& config, std::string_view fixed_timestamp) {
  install(config);
  auto& s = subscriber();
  s.sink = &lines_;
  s.fixed_timestamp = std::string(fixed_timestamp);
}

CaptureForTests::~CaptureForTests() {
  auto& s = subscriber();
  s.sink = nullptr;
  s.fixed_timestamp.clear();
  // Installs an empty filter rather than the earlier config, so nothing logs until install is
  // called again.
  install(Config{Format::Text, Filter{}, false});
}

}  // namespace zoa::log
