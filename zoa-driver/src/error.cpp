/*
 * DriverError is one record tagged by its kind, with only that kind's fields filled. io fills
 * operation, detail and source; io_result fills the same but no source; invalid and timeout fill
 * text. The two converting constructors wrap a package or ELF reader error. message() renders one
 * line for each kind, and causes() lists what lies behind it, so a caller can print a chain.
 * io_error builds an Io error from SystemError::last().
 */
#include <fmt/format.h>

#include "zoa/driver.h"

namespace zoa::driver {

DriverError::DriverError(PackageError error)
    : kind(DriverErrorKind::Package), package_error(std::move(error)) {}

DriverError::DriverError(elf::ReaderError error)
    : kind(DriverErrorKind::Elf), elf_error(std::move(error)) {}

DriverError DriverError::io(std::string operation, SystemError source) {
  DriverError e;
  e.kind = DriverErrorKind::Io;
  e.operation = std::move(operation);
  e.detail = source.text();
  // Kept in addition to `detail` so that causes() can list the system error on its own.
  e.source = source;
  return e;
}

DriverError DriverError::io_result(std::string operation, int result) {
  DriverError e;
  e.kind = DriverErrorKind::Io;
  e.operation = std::move(operation);
  // For example, an ioctl result of 5 reads "driver returned 5 instead of 0".
  e.detail = fmt::format("driver returned {} instead of 0", result);
  return e;
}

DriverError DriverError::invalid(std::string message) {
  DriverError e;
  e.kind = DriverErrorKind::Invalid;
  e.text = std::move(message);
  return e;
}

DriverError DriverError::timeout(std::string message) {
  DriverError e;
  e.kind = DriverErrorKind::Timeout;
  e.text = std::move(message);
  return e;
}

std::string DriverError::message() const {
  switch (kind) {
    case DriverErrorKind::Io:
      return fmt::format("{}: {}", operation, detail);
    case DriverErrorKind::Invalid:
      return "invalid device data: " + text;
    case DriverErrorKind::Timeout:
      return "device timeout: " + text;
    case DriverErrorKind::Package:
      // An empty package_error leaves only the prefix.
      return "package error: " + (package_error ? package_error->message() : std::string());
    case DriverErrorKind::Elf:
      return "ELF error: " + (elf_error ? elf_error->message() : std::string());
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return {};
}

std::vector<std::string> DriverError::causes() const {
  switch (kind) {
    case DriverErrorKind::Io:
      // A positive ioctl result has no system error behind it: the message says all there is.
      if (!source) return {};
      return {source->text()};
    case DriverErrorKind::Package: {
      if (!package_error) return {};
      // The package error's own message comes first, then its causes, flattened into one list.
      std::vector<std::string> out{package_error->message()};
      for (auto& cause : package_error->causes()) out.push_back(cause);
      return out;
    }
    case DriverErrorKind::Elf:
      if (!elf_error) return {};
      return {elf_error->message()};
    case DriverErrorKind::Invalid:
    // These kinds carry only their text, so they have no causes.
    case DriverErrorKind::Timeout:
      break;
  }
  return {};
}

DriverError io_error(std::string operation) {
  return DriverError::io(std::move(operation), SystemError::last());
}

}  // namespace zoa::driver
