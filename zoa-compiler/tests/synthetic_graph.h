// Deterministic pseudo-random tensor graphs: chains with branches, long-lived and dead-end tensors,
// and operands laid out on fewer tiles than their consumers, so that compiling them exercises every
// kind of region the planner places.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "zoa/compiler.h"

namespace zoa::compiler::testing {

struct SyntheticShape {
  std::vector<std::uint64_t> rows;     // choices for the first dimension
  std::vector<std::uint64_t> columns;  // choices for the second dimension
};

class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  template <typename T>
  const T& pick(std::span<const T> choices) {
    return choices[below(choices.size())];
  }

 private:
  std::uint64_t state_;
};

inline Graph synthetic_graph(std::size_t op_count, std::uint64_t seed, const SyntheticShape& dims) {
  SplitMix random(seed);
  Graph g;
  auto rows = std::span<const std::uint64_t>(dims.rows);
  auto columns = std::span<const std::uint64_t>(dims.columns);
  std::vector<TensorId> pool{g.input("input", {random.pick(rows), random.pick(columns)})};
  auto name = [&](std::string_view stem) { return std::string(stem) + std::to_string(g.tensors.size()); };
  // Weights and other graph inputs live from phase 0 until their last reader, so each shape gets one
  // that every later operation shares, as a model's layers share parameters; otherwise their number
  // would grow with the graph and fill the first tiles.
  std::map<std::pair<bool, std::vector<std::uint64_t>>, TensorId> shared;
  auto parameter = [&](bool weight, std::vector<std::uint64_t> shape) {
    auto key = std::pair{weight, shape};
    if (auto it = shared.find(key); it != shared.end()) return it->second;
    auto id = weight ? g.weight(name("w"), std::move(shape)) : g.input(name("bias"), std::move(shape));
    shared.emplace(std::move(key), id);
    return id;
  };

  while (g.ops.size() < op_count) {
    // Mostly recent tensors, now and then an older one, so lifetimes vary in length; the window is
    // bounded so that the number of live tensors does not grow with the graph.
    auto recent = std::min<std::size_t>(pool.size(), random.below(8) == 0 ? 48 : 4);
    auto from = pool.size() - 1 - random.below(recent);
    auto x = pool[from];
    auto shape = g.tensors[x.value].shape;
    Result<TensorId> made;
    switch (random.below(8)) {
      case 0:
      case 1: {
        auto w = parameter(true, {shape[1], random.pick(columns)});
        made = g.matmul(name("matmul"), x, w);
        break;
      }
      case 2: {
        // A small operand spread to a larger output: reads the same layout from fewer tiles.
        auto small = parameter(false, {random.pick(rows), shape[1]});
        made = g.op(name("broadcast"), OpKind::Mul{}, {small}, shape);
        break;
      }
      case 3:
        made = g.gelu(name("gelu"), x);
        break;
      case 4:
        made = g.layer_norm(name("norm"), x, 1e-5F);
        break;
      case 5:
        made = g.transpose(name("transpose"), x, {1, 0});
        break;
      case 6: {
        TensorId other = x;
        for (auto it = pool.rbegin(); it != pool.rend(); ++it) {
          if (*it != x && g.tensors[it->value].shape == shape) {
            other = *it;
            break;
          }
        }
        made = g.add(name("add"), x, other);
        break;
      }
      default:
        made = g.softmax(name("softmax"), x, 1);
        break;
    }
    pool.push_back(*made);
  }
  (void)g.mark_output(pool.back());
  (void)g.mark_output(pool[pool.size() / 2]);
  return g;
}

}  // namespace zoa::compiler::testing
