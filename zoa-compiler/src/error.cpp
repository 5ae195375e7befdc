/*
 * Builds and renders compile errors of three kinds: graph and memory errors carry a text, while
 * exchange errors wrap a lowering error whose own message and causes are passed through. message
 * gives the user-facing line, causes gives the wrapped chain, and debug gives a variant-style form
 * in which {:?} prints the text quoted and escaped.
 */
#include <fmt/format.h>

#include "zoa/compiler.h"

namespace zoa::compiler {

CompileError CompileError::graph(std::string text) {
  CompileError error;
  error.kind = CompileErrorKind::Graph;
  error.text = std::move(text);
  return error;
}

CompileError CompileError::memory(std::string text) {
  CompileError error;
  error.kind = CompileErrorKind::Memory;
  error.text = std::move(text);
  return error;
}

std::string CompileError::message() const {
  switch (kind) {
    case CompileErrorKind::Graph:
      return fmt::format("invalid graph: {}", text);
    case CompileErrorKind::Memory:
      return fmt::format("SRAM allocation failed: {}", text);
    case CompileErrorKind::Exchange:
      return fmt::format("exchange lowering failed: {}", exchange.message());
  }
  return {};
}

// Only exchange errors have causes. The first entry is the wrapped error's own message, followed
// by its causes in their order.
std::vector<std::string> CompileError::causes() const {
  if (kind != CompileErrorKind::Exchange) return {};
  std::vector<std::string> causes{exchange.message()};
  for (auto& cause : exchange.causes()) causes.push_back(std::move(cause));
  return causes;
}

std::string CompileError::debug() const {
  switch (kind) {
    case CompileErrorKind::Graph:
      return fmt::format("Graph({:?})", text);
    case CompileErrorKind::Memory:
      return fmt::format("Memory({:?})", text);
    case CompileErrorKind::Exchange:
      return fmt::format("Exchange({})", exchange.debug());
  }
  return {};
}

}  // namespace zoa::compiler
