// The program format: the bytes a Program travels as (pickle, files,
// networks). Little-endian throughout, fixed-width fields, versioned:
//
//   header   magic "VANTUPRG", u32 version, u32 flags (bit 0: the program
//            was native, bit 1: it carries a sparsity pattern, bit 2: it
//            carries constants), u64 n_inputs, n_slots, n_gather, n_scratch,
//            u64 counts of instructions, pool entries, outputs, kernels
//            and pattern entries; with bit 2, then u64 count of constants
//   instrs   per instruction 20 bytes: u8 kind, u8 op, u16 zero, u32 a,
//            u64 payload (b | c << 32, or the bits of a Const value),
//            u32 destination slot
//   pool     u32 each;  outputs  u32 operands
//   kernels  per kernel 48 bytes: u8 kind, 3 zero bytes, u32 m, k, n,
//            batch, block a (u32 kind, u32 base), block b, accumulator
//            (i32 kind, u32 base, u32 roles)
//   pattern  u32 rows, then u32 cols
//   constants  u64 bits each (with bit 2 only; never an empty list)
//
// Native code is never part of it; the flag only asks the loader to compile
// again for its own machine.
//
// Reading is a trust boundary. The byte count must match the counts in the
// header before anything is allocated, and the decoded tape must then pass
// check_tape_data: every field an executor relies on is checked, so a tape
// that loads runs in the interpreter and the native backend without
// tripping an internal check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tape/tape.hpp"

namespace vantu {

inline constexpr std::uint32_t kProgramFormatVersion = 1;

// The largest work array (slots, gather and scratch areas together), input
// count and kernel block a loaded program may ask for: 2^28 values, 2 GiB.
// Within it, each area must be no larger than its instructions use, so
// that the sizes follow the instructions rather than a header field.
inline constexpr std::size_t kMaxProgramValues = std::size_t{1} << 28;

// A program's parts as the format holds them.
struct ProgramParts {
    Tape tape;
    bool native = false;
    bool has_pattern = false;
    std::vector<std::uint32_t> pattern_rows;
    std::vector<std::uint32_t> pattern_cols;
};

// The parts of a program to write; the pattern vectors are null without a
// pattern.
struct ProgramRef {
    const Tape& tape;
    bool native = false;
    const std::vector<std::uint32_t>* pattern_rows = nullptr;
    const std::vector<std::uint32_t>* pattern_cols = nullptr;
};

// The exact byte count of encode_program's output.
std::size_t encoded_size(const ProgramRef& program);

// Writes the program into `out`, which holds exactly encoded_size bytes.
void encode_program(const ProgramRef& program, std::span<std::uint8_t> out);

// Reads a program. On success returns an empty string and fills `parts`;
// otherwise returns the reason (a fixed text, e.g. "bad magic") and leaves
// `parts` unspecified. Never throws anything but std::bad_alloc.
std::string decode_program(std::span<const std::uint8_t> bytes, ProgramParts& parts);

// The structural checks behind decode_program, on a tape held in memory:
// empty when every executor may run it, else the reason.
std::string check_tape_data(const Tape& tape);

}  // namespace vantu
