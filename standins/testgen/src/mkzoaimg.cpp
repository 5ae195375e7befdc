// zoa-mkzoaimg: builds a legacy ZOAIMG1 tile image from a text description.
//   zoa-mkzoaimg DESCRIPTION [-o OUTPUT]     DESCRIPTION "-" reads standard input; the output
//                                            defaults to standard output.
//
// One statement per line; "#" starts a comment; numbers are decimal or 0x-prefixed hexadecimal.
//   tiles N                  number of tiles (default 1)
//   base ADDRESS             linked base address (default 0x4c010)
//   size N                   bytes in the template and every tile image (default 64)
//   entry ADDRESS            entry point (default: the base address)
//   template-tile N          the header's template tile (default 0)
//   template code SEED       code-like instruction words made from SEED (the default, seed 1)
//   template fill BYTE       every byte BYTE
//   template bytes HEX...    the given bytes, the rest zero
//   patch TILE OFFSET HEX... a patch of tile TILE: the given bytes at OFFSET
//   patch-all OFFSET         a patch of every tile: its tile index, 4 bytes little-endian, at OFFSET
//   patch-suffixes OFFSET HEX...
//                            one run of patches, one a tile, each the given bytes at OFFSET; tile
//                            T's list is the run from its patch T to the end, so the lists overlap
//                            (instead of the tiles' own patches)
// Checksums, patch list offsets and sizes are computed. For damaged files, these override what
// is computed or written, after everything else:
//   magic TEXT | version N | reserved N | template-crc N | tile-crc TILE N
//   patch-offset TILE N | patch-size TILE N | word OFFSET N (a 32-bit value anywhere)
//   truncate N | append HEX...
#include <zlib.h>

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "zoa/standins/text_tool.h"

namespace {

struct Patch {
  std::uint32_t offset;
  std::vector<std::uint8_t> data;
};

struct Description {
  std::uint32_t tiles = 1;
  std::uint32_t base = 0x4c010;
  std::uint32_t size = 64;
  std::optional<std::uint32_t> entry;
  std::uint32_t template_tile = 0;
  std::string template_kind = "code";
  std::uint64_t template_value = 1;
  std::vector<std::uint8_t> template_bytes;
  std::map<std::uint32_t, std::vector<Patch>> patches;
  std::vector<std::uint32_t> patch_all;
  std::optional<Patch> suffixes;
  // Overrides.
  std::optional<std::string> magic;
  std::optional<std::uint32_t> version, reserved, template_crc;
  std::map<std::uint32_t, std::uint32_t> tile_crc, patch_size;
  std::map<std::uint32_t, std::uint64_t> patch_offset;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> words;
  std::optional<std::uint64_t> truncate;
  std::vector<std::uint8_t> append;
};

std::uint64_t number(const std::string& text) {
  std::size_t used = 0;
  const std::uint64_t value = std::stoull(text, &used, 0);
  if (used != text.size()) throw std::runtime_error("bad number: " + text);
  return value;
}

std::uint32_t number32(const std::string& text) {
  const std::uint64_t value = number(text);
  if (value > 0xFFFFFFFF) throw std::runtime_error("number too large: " + text);
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint8_t> hex_bytes(const std::vector<std::string>& words, std::size_t from) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = from; i < words.size(); ++i) {
    std::string digits;
    for (char c : words[i]) {
      if (c != '_') digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw std::runtime_error("odd hex digits: " + words[i]);
    for (std::size_t k = 0; k < digits.size(); k += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(k, 2), nullptr, 16)));
    }
  }
  return out;
}

Description parse(const std::string& text) {
  Description d;
  std::istringstream lines(text);
  std::string line;
  int number_of_line = 0;
  while (std::getline(lines, line)) {
    ++number_of_line;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(fields), {}};
    if (w.empty()) continue;
    const auto need = [&](std::size_t n) {
      if (w.size() < n) {
        throw std::runtime_error("line " + std::to_string(number_of_line) + ": too few fields");
      }
    };
    const std::string& k = w[0];
    if (k == "tiles") need(2), d.tiles = number32(w[1]);
    else if (k == "base") need(2), d.base = number32(w[1]);
    else if (k == "size") need(2), d.size = number32(w[1]);
    else if (k == "entry") need(2), d.entry = number32(w[1]);
    else if (k == "template-tile") need(2), d.template_tile = number32(w[1]);
    else if (k == "template") {
      need(2);
      d.template_kind = w[1];
      if (w[1] == "code" || w[1] == "fill") need(3), d.template_value = number(w[2]);
      else if (w[1] == "bytes") d.template_bytes = hex_bytes(w, 2);
      else throw std::runtime_error("unknown template kind: " + w[1]);
    } else if (k == "patch") {
      need(3);
      d.patches[number32(w[1])].push_back(Patch{number32(w[2]), hex_bytes(w, 3)});
    } else if (k == "patch-all") need(2), d.patch_all.push_back(number32(w[1]));
    else if (k == "patch-suffixes") need(3), d.suffixes = Patch{number32(w[1]), hex_bytes(w, 2)};
    else if (k == "magic") need(2), d.magic = w[1];
    else if (k == "version") need(2), d.version = number32(w[1]);
    else if (k == "reserved") need(2), d.reserved = number32(w[1]);
    else if (k == "template-crc") need(2), d.template_crc = number32(w[1]);
    else if (k == "tile-crc") need(3), d.tile_crc[number32(w[1])] = number32(w[2]);
    else if (k == "patch-offset") need(3), d.patch_offset[number32(w[1])] = number(w[2]);
    else if (k == "patch-size") need(3), d.patch_size[number32(w[1])] = number32(w[2]);
    else if (k == "word") need(3), d.words.emplace_back(number(w[1]), number32(w[2]));
    else if (k == "truncate") need(2), d.truncate = number(w[1]);
    else if (k == "append") d.append = hex_bytes(w, 1);
    else throw std::runtime_error("line " + std::to_string(number_of_line) + ": unknown statement " + k);
  }
  if (d.suffixes && (!d.patches.empty() || !d.patch_all.empty())) {
    throw std::runtime_error("patch-suffixes replaces the tiles' own patches");
  }
  return d;
}

std::vector<std::uint8_t> make_template(const Description& d) {
  std::vector<std::uint8_t> out(d.size);
  if (d.template_kind == "fill") {
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(d.template_value));
  } else if (d.template_kind == "bytes") {
    std::copy_n(d.template_bytes.begin(), std::min<std::size_t>(out.size(), d.template_bytes.size()),
                out.begin());
  } else {
    // Instruction-like words: a few opcodes with small operand fields, as tile code looks.
    std::uint32_t state = static_cast<std::uint32_t>(d.template_value) * 2654435761u + 1;
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
      state = state * 1103515245u + 12345u;
      const std::uint32_t word = 0x41800000u | ((state >> 28) & 7) << 20 | ((state >> 16) & 0x3F) << 4;
      for (int b = 0; b < 4; ++b) out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
  }
  return out;
}

void put(std::vector<std::uint8_t>& out, std::uint64_t at, std::uint64_t value, int width) {
  if (out.size() < at + width) out.resize(at + width);
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t crc(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Appends a patch's head and data, and applies it to `patched` as far as the image reaches.
void append_patch(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& patched,
                  const Patch& p) {
  put(out, out.size(), p.offset, 4);
  put(out, out.size(), p.data.size(), 4);
  out.insert(out.end(), p.data.begin(), p.data.end());
  for (std::size_t i = 0; i < p.data.size() && p.offset + i < patched.size(); ++i) {
    patched[p.offset + i] = p.data[i];
  }
}

// The run of patch-suffixes: every patch is the same, so every tile's image is too.
void append_suffixes(std::vector<std::uint8_t>& out, const Description& d,
                     const std::vector<std::uint8_t>& image) {
  const std::uint64_t run = out.size();
  std::vector<std::uint8_t> patched = image;
  for (std::uint32_t tile = 0; tile < d.tiles; ++tile) append_patch(out, patched, *d.suffixes);
  const std::uint64_t patch_bytes = 8 + d.suffixes->data.size();
  const std::uint32_t image_crc = crc(patched);
  for (std::uint32_t tile = 0; tile < d.tiles; ++tile) {
    const std::uint64_t record = 40 + 16 * std::uint64_t{tile};
    put(out, record, run + patch_bytes * tile, 8);
    put(out, record + 8, patch_bytes * (d.tiles - tile), 4);
    put(out, record + 12, image_crc, 4);
  }
}

// Each tile's list of its own: the patch-all patches, then the tile's patches.
void append_tile_lists(std::vector<std::uint8_t>& out, const Description& d,
                       const std::vector<std::uint8_t>& image) {
  for (std::uint32_t tile = 0; tile < d.tiles; ++tile) {
    std::vector<Patch> patches;
    for (std::uint32_t offset : d.patch_all) {
      patches.push_back(Patch{offset, {static_cast<std::uint8_t>(tile), static_cast<std::uint8_t>(tile >> 8),
                                       static_cast<std::uint8_t>(tile >> 16),
                                       static_cast<std::uint8_t>(tile >> 24)}});
    }
    if (auto it = d.patches.find(tile); it != d.patches.end()) {
      patches.insert(patches.end(), it->second.begin(), it->second.end());
    }
    const std::uint64_t start = out.size();
    std::vector<std::uint8_t> patched = image;
    for (const Patch& p : patches) append_patch(out, patched, p);
    const std::uint64_t record = 40 + 16 * std::uint64_t{tile};
    put(out, record, patches.empty() ? 0 : start, 8);
    put(out, record + 8, out.size() - start, 4);
    put(out, record + 12, crc(patched), 4);
  }
}

std::vector<std::uint8_t> build(const Description& d) {
  const std::vector<std::uint8_t> image = make_template(d);
  std::vector<std::uint8_t> out(40 + 16 * std::uint64_t{d.tiles});
  const std::string magic = d.magic.value_or("ZOAIMG1");
  for (std::size_t i = 0; i < 8; ++i) out[i] = i < magic.size() ? static_cast<std::uint8_t>(magic[i]) : 0;
  put(out, 8, d.version.value_or(1), 4);
  put(out, 12, d.tiles, 4);
  put(out, 16, d.base, 4);
  put(out, 20, d.size, 4);
  put(out, 24, d.entry.value_or(d.base), 4);
  put(out, 28, d.template_crc.value_or(crc(image)), 4);
  put(out, 32, d.template_tile, 4);
  put(out, 36, d.reserved.value_or(0), 4);
  out.insert(out.end(), image.begin(), image.end());

  if (d.suffixes) {
    append_suffixes(out, d, image);
  } else {
    append_tile_lists(out, d, image);
  }

  for (const auto& [tile, value] : d.tile_crc) put(out, 40 + 16 * std::uint64_t{tile} + 12, value, 4);
  for (const auto& [tile, value] : d.patch_offset) put(out, 40 + 16 * std::uint64_t{tile}, value, 8);
  for (const auto& [tile, value] : d.patch_size) put(out, 40 + 16 * std::uint64_t{tile} + 8, value, 4);
  for (const auto& [offset, value] : d.words) put(out, offset, value, 4);
  if (d.truncate && *d.truncate < out.size()) out.resize(*d.truncate);
  out.insert(out.end(), d.append.begin(), d.append.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return zoa::standins::run_text_tool("zoa-mkzoaimg", argc, argv,
                                      [](const std::string& text) { return build(parse(text)); });
}
