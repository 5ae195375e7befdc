/*
 * Builds PackageError values of five kinds, each carrying a detail text, and renders them. The
 * SchemaEnum kind also carries the raw enumerant. message prefixes the detail by kind, causes
 * exposes it as the underlying cause, and debug gives a variant-style form.
 */
#include <fmt/format.h>

#include "zoa/package.h"

namespace zoa::package {

PackageError PackageError::capnp(std::string text) {
  return PackageError{PackageErrorKind::Capnp, std::move(text)};
}
PackageError PackageError::io(std::string text) {
  return PackageError{PackageErrorKind::Io, std::move(text)};
}
PackageError PackageError::utf8(std::string text) {
  return PackageError{PackageErrorKind::Utf8, std::move(text)};
}
// The number is kept both in the text and in enum_value, so debug can print it bare.
PackageError PackageError::schema_enum(std::uint16_t value) {
  return PackageError{PackageErrorKind::SchemaEnum,
                      fmt::format("enumerant {} is not defined by the schema", value), value};
}
PackageError PackageError::invalid(std::string message) {
  return PackageError{PackageErrorKind::Invalid, std::move(message)};
}

std::string PackageError::message() const {
  switch (kind) {
    case PackageErrorKind::Capnp: return "Cap'n Proto error: " + detail;
    case PackageErrorKind::Io: return "I/O error: " + detail;
    case PackageErrorKind::Utf8: return "invalid UTF-8 text: " + detail;
    case PackageErrorKind::SchemaEnum: return "unknown schema enum value: " + detail;
    case PackageErrorKind::Invalid: return "invalid package: " + detail;
  }
  // Reached only when kind holds a value outside the five enumerators; the detail is then returned
  // unprefixed.
  return detail;
}

std::vector<std::string> PackageError::causes() const {
  // An Invalid error yields no causes; every other kind yields its detail as the single cause.
  if (kind == PackageErrorKind::Invalid) return {};
  return {detail};
}

std::string PackageError::debug() const {
  switch (kind) {
    // fmt's {:?} writes the detail quoted and escaped, so Capnp with a detail of x prints as
    // Capnp("x").
    case PackageErrorKind::Capnp: return fmt::format("Capnp({:?})", detail);
    case PackageErrorKind::Io: return fmt::format("Io({:?})", detail);
    case PackageErrorKind::Utf8: return fmt::format("Utf8({:?})", detail);
    case PackageErrorKind::SchemaEnum: return fmt::format("SchemaEnum({})", enum_value);
    case PackageErrorKind::Invalid: return fmt::format("Invalid({:?})", detail);
  }
  return detail;
}

}  // namespace zoa::package
