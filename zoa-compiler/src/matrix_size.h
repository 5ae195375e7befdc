// Element counts of the encoder's row-major matrices, shared by the weight generator and the host
// reference. Private to the component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "zoa/compiler.h"
#include "zoa/support/checked.h"

namespace zoa::compiler {

// rows x columns, refused as "invalid encoder dimensions" when the product leaves 64 bits or a
// vector of floats could not hold that many elements: reserving such a count would throw instead of
// failing the configuration.
inline std::expected<std::size_t, CompileError> matrix_size(std::uint64_t rows,
                                                            std::uint64_t columns) {
  const auto product = checked_mul<std::uint64_t>(rows, columns);
  const auto size = product ? checked_cast<std::size_t>(*product) : std::nullopt;
  if (!size || *size > std::vector<float>().max_size()) {
    return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  }
  return *size;
}

}  // namespace zoa::compiler
