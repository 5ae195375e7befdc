// The input that "encoder-reference" feeds the encoder, and the summary it prints of the output.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zoa/compiler.h"

namespace zoa::cli::encoder {

// sequence x hidden values from -1.0 to 1.0 in steps of 1/128: element i is
// (float((13 i) mod 257) - 128) / 128.
std::vector<float> reference_input(const compiler::EncoderConfig& config);

struct OutputSummary {
  std::size_t elements = 0;
  float checksum = -0.0f;  // the elements summed in order, from -0.0
  float minimum = 0.0f;    // NaN elements are passed over by both extremes
  float maximum = 0.0f;
};

OutputSummary summarize(std::span<const float> output);

// The exact decimal value correctly rounded (ties to even) to nine places, "-" whenever the sign
// bit is set, "inf"/"-inf", and "NaN" for every NaN.
std::string nine_places(float value);

// "elements=... checksum=... min=... max=..." without the line feed.
std::string summary_line(const OutputSummary& summary);

}  // namespace zoa::cli::encoder
