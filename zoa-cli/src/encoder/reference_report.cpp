#include "encoder/reference_report.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace zoa::cli::encoder {

std::vector<float> reference_input(const compiler::EncoderConfig& config) {
  const std::size_t count = static_cast<std::size_t>(config.sequence * config.hidden);
  std::vector<float> input(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto step = static_cast<float>((std::uint64_t{13} * i) % 257);
    input[i] = (step - 128.0f) / 128.0f;
  }
  return input;
}

OutputSummary summarize(std::span<const float> output) {
  OutputSummary summary;
  summary.elements = output.size();
  summary.minimum = std::numeric_limits<float>::infinity();
  summary.maximum = -std::numeric_limits<float>::infinity();
  for (float value : output) {
    summary.checksum = summary.checksum + value;
    if (value < summary.minimum) summary.minimum = value;
    if (value > summary.maximum) summary.maximum = value;
  }
  return summary;
}

std::string nine_places(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The C library prints the exact binary value rounded in the current rounding mode (to nearest,
  // ties to even) and keeps the sign of negative zero and of negatives that round to zero.
  char text[64];
  const int length = std::snprintf(text, sizeof text, "%.9f", static_cast<double>(value));
  return std::string(text, static_cast<std::size_t>(length));
}

std::string summary_line(const OutputSummary& summary) {
  return fmt::format("elements={} checksum={} min={} max={}", summary.elements,
                     nine_places(summary.checksum), nine_places(summary.minimum),
                     nine_places(summary.maximum));
}

}  // namespace zoa::cli::encoder
