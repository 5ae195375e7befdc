/*
 * Builds ElfError values of four kinds and turns them into text for users and for debugging. Each
 * factory sets the kind and the text, and only io also keeps the SystemError itself. message puts
 * a prefix for the kind before the text, causes gives the text as the single cause for Io and
 * Object errors, and debug wraps the escaped text in the kind's name.
 */
#include <fmt/format.h>

#include "zoa/elf.h"

namespace zoa::elf {

ElfError ElfError::io(SystemError error) {
  ElfError e;
  e.kind = ElfErrorKind::Io;
  e.system = error;
  // The system error's text is copied into `text` so that message, causes and debug read every
  // kind the same way.
  e.text = error.text();
  return e;
}

ElfError ElfError::object(ReaderError error) {
  ElfError e;
  e.kind = ElfErrorKind::Object;
  e.text = std::move(error.text);
  return e;
}

ElfError ElfError::tool(std::string text) {
  ElfError e;
  e.kind = ElfErrorKind::Tool;
  e.text = std::move(text);
  return e;
}

ElfError ElfError::link(std::string text) {
  ElfError e;
  e.kind = ElfErrorKind::Link;
  e.text = std::move(text);
  return e;
}

std::string ElfError::message() const {
  switch (kind) {
    case ElfErrorKind::Io:
      return fmt::format("I/O error: {}", text);
    case ElfErrorKind::Object:
      return fmt::format("object error: {}", text);
    case ElfErrorKind::Tool:
      return fmt::format("tool failed: {}", text);
    case ElfErrorKind::Link:
      return fmt::format("link error: {}", text);
  }
  // Reached only when `kind` holds a value outside the four enumerators; the bare text is
  // returned.
  return text;
}

std::vector<std::string> ElfError::causes() const {
  // Tool and Link errors are their own message, so they list no cause.
  if (kind == ElfErrorKind::Io || kind == ElfErrorKind::Object) return {text};
  return {};
}

namespace {

// Escapes only quotes and backslashes, so a"b becomes "a\"b"; newlines and other bytes pass
// through unchanged.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string ElfError::debug() const {
  switch (kind) {
    case ElfErrorKind::Io:
      return fmt::format("Io({})", quoted(text));
    case ElfErrorKind::Object:
      return fmt::format("Object({})", quoted(text));
    case ElfErrorKind::Tool:
      return fmt::format("Tool({})", quoted(text));
    case ElfErrorKind::Link:
      return fmt::format("Link({})", quoted(text));
  }
  return text;
}

}  // namespace zoa::elf
