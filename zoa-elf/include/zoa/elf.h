// Tile objects: inspection, the tile image linker, and the kit's kernel toolchain.
//
// Tile objects are relocatable 32-bit little-endian ELF files of the Vastor architecture. The ELF
// container is read by the support component's reader; this component adds the project's rules on
// top of it (which sections are placed, which symbols are definitions) and the tile processor's
// relocation types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zoa/support/digest.h"
#include "zoa/support/elf.h"
#include "zoa/support/error.h"
#include "zoa/support/hash.h"

namespace zoa::elf {

// ---- Errors ----

enum class ElfErrorKind : std::uint8_t { Io, Object, Tool, Link };

struct ElfError {
  ElfErrorKind kind = ElfErrorKind::Link;
  std::string text;     // Object: the reader's message; Tool and Link: the message
  SystemError system;   // Io only

  static ElfError io(SystemError error);
  static ElfError object(ReaderError error);
  static ElfError tool(std::string text);
  static ElfError link(std::string text);

  std::string message() const;
  std::vector<std::string> causes() const;
  // The variant's name and its content in parentheses; for debugging only.
  std::string debug() const;
};

template <typename T = void>
using ElfResult = std::expected<T, ElfError>;

// ---- The project's rules on top of the reader ----

inline constexpr std::uint16_t kMachineVastor = 0xF8;

enum class SectionKind : std::uint8_t {
  Code,
  ThreadLocalData,
  Data,
  ReadOnlyStrings,
  ReadOnlyData,
  Other,
  UninitializedData,
  ThreadLocalUninitializedData,
  NotPlaceable,
};

SectionKind section_kind(const Section& section);
// Code, data, read-only data, read-only strings and uninitialised data are given a place in an image.
bool is_placeable(SectionKind kind);

bool is_global(const Symbol& symbol);
bool is_definition(const Symbol& symbol);

// ---- Inspection ----

struct ObjectSummary {
  std::string architecture;
  std::vector<std::string> sections;
  std::vector<std::string> defined_symbols;
  std::vector<std::string> undefined_symbols;
  std::vector<std::uint32_t> relocation_types;
};

ElfResult<ObjectSummary> inspect_object(std::span<const std::uint8_t> bytes);

// Pretty-printed JSON (two-space indentation) with the members in declaration order; no final newline.
std::string to_json(const ObjectSummary& summary);

// The same text handed to `write` a piece at a time, no piece longer than one listed value: an object's
// names may run to the reader's limit, each listed at every symbol that names it, and a caller that
// prints the text need not hold all of it a second time.
void write_json(const ObjectSummary& summary, const std::function<void(std::string_view)>& write);

// ---- Linker ----

// A placed image may not grow beyond this: a few bytes of object must not be able to ask for
// gigabytes of zeros through a huge NOBITS size or alignment.
inline constexpr std::size_t kMaxImageSize = 64u << 20;

struct LinkOptions {
  std::uint32_t image_base = 0;
  std::string entry_symbol;
  std::unordered_map<std::string, std::uint32_t, SeededHash, std::equal_to<>> externals;
};

struct LinkedImage {
  std::uint32_t base = 0;
  std::uint32_t entry = 0;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::uint32_t> symbols;
};

struct PlacedSection {
  std::size_t object_index = 0;
  std::size_t section_index = 0;
  std::uint32_t address = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

using SectionRef = std::pair<std::size_t, std::size_t>;  // (object index, section index)

// Section indexes come from the objects, so the set is keyed per run; only membership is ever used.
using SectionSet = std::unordered_set<SectionRef, SeededHash>;

// The objects are read with one budget (see ReadBudget): their names and relocations are bounded
// together.
ElfResult<LinkedImage> link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options);

// Sections reachable from the entry symbol through relocations.
ElfResult<SectionSet> reachable_sections(std::span<const Reader> objects, std::string_view entry_symbol);

ElfResult<std::size_t> align(std::size_t value, std::size_t alignment);
ElfResult<std::size_t> align_image_offset(std::uint32_t base, std::size_t offset, std::size_t alignment);

// The placed record of a section; `placed` is in placement order, which is ascending by object and
// section index.
ElfResult<const PlacedSection*> placement(std::span<const PlacedSection> placed, std::size_t object_index,
                                          std::size_t section_index);

ElfResult<> apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t type,
                             std::uint64_t value, std::uint32_t image_base);

ElfResult<> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes);
ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset);

// ---- Kernel toolchain ----

// A kit program to run: the program path as it is (no search path), its arguments, and optionally
// a descriptor that becomes its standard output.
struct ChildProcess {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  int stdout_fd = -1;
};

// Runs the program to its end. Standard output is flushed first so that nothing the program prints
// overtakes what was printed before it. The program starts with every signal at its default action
// and none blocked, whatever this process ignores or blocks.
ElfResult<> run(const ChildProcess& process, std::string_view name);

struct KernelArtifact {
  std::filesystem::path gp;
  std::filesystem::path object;
  std::filesystem::path metadata;

  ElfResult<Sha256Digest> digest() const;
  ElfResult<ObjectSummary> inspect() const;
};

struct Toolchain {
  std::filesystem::path lindelc;
  std::filesystem::path lindel_objdump;
  std::string target;

  static Toolchain from_sdk(const std::filesystem::path& kit);

  ElfResult<KernelArtifact> compile(const std::filesystem::path& source,
                                    const std::filesystem::path& output_directory,
                                    const std::string& name, const std::vector<std::string>& flags) const;
};

}  // namespace zoa::elf
