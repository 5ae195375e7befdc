// Structured logging: events with a level, a message and typed fields, under a target (the component
// name), inside entered spans. One process-wide subscriber writes text or JSON lines to standard output.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zoa::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// How a field value was recorded decides how a text line renders it: text in double quotes with
// escapes, display and debug forms unquoted, integers and booleans plain. Text lines show control
// characters escaped in every form and message (zoa::escape_controls); JSON lines keep JSON's own
// escaping and write every form but integers and booleans as strings.
enum class FieldForm : std::uint8_t { Text, Display, Debug, Signed, Unsigned, Bool };

struct Field {
  std::string_view name;
  FieldForm form;
  std::string text;  // Text, Display and Debug forms
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  bool bool_value = false;
};

Field text(std::string_view name, std::string_view value);
Field display(std::string_view name, std::string_view value);
Field debug(std::string_view name, std::string_view value);
Field boolean(std::string_view name, bool value);

template <typename T>
  requires std::is_integral_v<T>
Field integer(std::string_view name, T value) {
  Field f{name, FieldForm::Signed, {}};
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(name, value);
  } else if constexpr (std::is_signed_v<T>) {
    f.signed_value = value;
  } else {
    f.form = FieldForm::Unsigned;
    f.unsigned_value = value;
  }
  return f;
}

// Level filter: a list of directives, each a level for every target or for one target.
struct Filter {
  struct Directive {
    std::string target;  // empty: all targets
    int level;           // minimum Level that passes; 5 means "off"
  };
  std::vector<Directive> directives;

  // "LEVEL" or "TARGET=LEVEL", comma-separated, levels case-insensitive, "off" allowed.
  // Returns false when the text does not parse.
  static bool parse(std::string_view text, Filter& out);
  static Filter info();
  bool enabled(std::string_view target, Level level) const;
};

enum class Format : std::uint8_t { Text, Json };

struct Config {
  Format format = Format::Text;
  Filter filter = Filter::info();
  bool colour = true;
};

// Reads ZOA_LOG_FORMAT, ZOA_LOG and NO_COLOR as the program documents them.
Config config_from_environment();

// Installs the one subscriber. Until this is called nothing is logged.
void install(const Config& config);

bool enabled(std::string_view target, Level level);

// Writes one event when the filter lets it through. Callers on hot paths check `enabled` first so
// that they do not format fields for nothing.
void event(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(target, Level::Info, message, fields);
}
inline void debug_event(std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields = {}) {
  event(target, Level::Debug, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(target, Level::Trace, message, fields);
}

// An entered span: every event written while it lives carries its name and fields. A span whose
// target and level the filter refuses is not recorded at all.
class Span {
 public:
  Span(std::string_view target, Level level, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool entered_ = false;
};

// For tests: while it lives, events are written under `config` to `lines()` instead of standard
// output, with a fixed clock; once it ends, nothing is logged, whatever the test installed.
class CaptureForTests {
 public:
  CaptureForTests(const Config& config, std::string_view fixed_timestamp);
  ~CaptureForTests();
  CaptureForTests(const CaptureForTests&) = delete;
  CaptureForTests& operator=(const CaptureForTests&) = delete;

  std::string& lines() { return lines_; }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
};

}  // namespace zoa::log
