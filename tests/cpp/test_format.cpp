// The program format: compiled programs round-trip to identical listings,
// bytes and bits; the loader refuses every malformed field with its reason;
// and no byte string, however mutated, truncated or random, makes the
// loader, the interpreter or the native compiler fail inside (an internal
// error or a crash) once it has been accepted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "eval/interp.hpp"
#include "graph/semantics.hpp"
#include "jit/native.hpp"
#include "random_graph.hpp"
#include "tape/compile.hpp"
#include "tape/format.hpp"
#include "tape_fixture.hpp"

using namespace vantu;
using namespace vantu::fixture;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Serialises a tape into a freshly sized buffer. Passing null for rows and cols writes a program
// without a pattern, which the round-trip test reads back as has_pattern false.
Bytes encode(const Tape& t, bool native = false, const std::vector<std::uint32_t>* rows = nullptr,
             const std::vector<std::uint32_t>* cols = nullptr) {
    const ProgramRef ref{t, native, rows, cols};
    // The buffer is sized from encoded_size before encode_program writes into it, so the two must
    // agree on the length for every combination of native flag and pattern.
    Bytes b(encoded_size(ref));
    encode_program(ref, b);
    return b;
}

// Returns the loader's verdict: an empty string when the bytes are accepted, otherwise the reason,
// which the tests compare word for word.
std::string decode(const Bytes& b, ProgramParts& parts) { return decode_program(b, parts); }
// For tests that need only the verdict; the decoded parts are dropped.
std::string decode(const Bytes& b) {
    ProgramParts parts;
    return decode_program(b, parts);
}

// A random compiled program of the compile fuzz's kind.
Tape random_tape(std::uint64_t seed) {
    // Builds a graph the way the compile fuzz does, but with every input at its own position, so
    // none is missing, duplicated or out of range.
    random_graph::Generator gen(seed);
    // Gives 1 to 6 inputs, then 5 to 44 generator steps over them and one constant.
    const std::uint32_t n_inputs = 1 + gen.rng.below(6);
    for (std::uint32_t i = 0; i < n_inputs; ++i) gen.keep(gen.g.input("x" + std::to_string(i)));
    gen.keep(gen.constant());
    const std::uint32_t steps = 5 + gen.rng.below(40);
    for (std::uint32_t s = 0; s < steps; ++s) gen.step();
    std::vector<NodeId> outputs;
    const std::uint32_t n_out = 1 + gen.rng.below(6);
    // The first output is the newest pooled node, so the last step always reaches the tape; the
    // others are picked at random and may repeat.
    for (std::uint32_t i = 0; i < n_out; ++i) outputs.push_back(i == 0 ? gen.pool.back() : gen.pick());
    std::vector<std::uint32_t> positions;
    for (std::uint32_t i = 0; i < n_inputs; ++i) positions.push_back(i);
    return compile_tape(gen.g, outputs, positions, positions.size());
}

// Deterministic inputs from the seed, so a failure reproduces. (seed * 31 + i * 7) % 23 lies in
// 0..22, giving values from -1.5 up to about 1.64; for seed 3 and i = 0 this is 93 % 23 = 1, so 1
// / 7 - 1.5.
std::vector<double> inputs_for(const Tape& t, std::uint64_t seed) {
    std::vector<double> v(t.n_inputs);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>((seed * 31 + i * 7) % 23) / 7.0 - 1.5;
    return v;
}

// The work array is sized by work_len and the output array by the tape's output count, which is
// what eval is handed.
std::vector<double> run_interp(const Tape& t, const std::vector<double>& inputs) {
    std::vector<double> work(t.work_len()), out(t.outputs.size());
    eval(t, inputs, work, out);
    return out;
}

// Runs an accepted tape through the listing, the interpreter and the native
// backend; a failure inside any of them is reported with `what`.
void exercise(const Tape& t, const std::string& what) {
    // Everything runs inside the try, so an InternalError from the listing, the interpreter or the
    // native compiler becomes a test failure carrying the listing instead of ending the run.
    try {
        (void)t.dump();
        const std::vector<double> inputs = inputs_for(t, 3);
        // The interpreter's result is the reference the native code must reproduce bit for bit.
        const std::vector<double> want = run_interp(t, inputs);
        NativeCompile c = compile_native_code(t);
        // Native compilation may decline a tape, but only as Unsupported; any other error kind
        // fails the test.
        if (!c.code) {
            EXPECT_EQ(c.error->kind, NativeError::Kind::Unsupported) << what << ": " << debug_form(*c.error);
            return;
        }
        std::vector<double> values = inputs;
        // Native code may expect a wider input array than the tape's n_inputs, so the values are
        // padded with quiet NaNs up to input_width.
        values.resize(std::max<std::size_t>(values.size(), c.code->input_width),
                      std::numeric_limits<double>::quiet_NaN());
        std::vector<double> work(c.code->work_len), out(t.outputs.size());
        eval_native(*c.code, values, work, out);
        EXPECT_TRUE(same_bits(out, want)) << what;
    } catch (const InternalError& e) {
        // The dump is appended so the accepted tape can be rebuilt from the failure message.
        ADD_FAILURE() << what << ": accepted tape failed inside: " << e.what() << "\n" << t.dump();
    }
}

// The fixed positions of header fields.
constexpr std::size_t kVersionAt = 8, kFlagsAt = 12, kNSlotsAt = 24, kNGatherAt = 32, kNScratchAt = 40,
                      kNInstrsAt = 48, kHeaderEnd = 88;

// Writes v little-endian: byte i gets bits 8i to 8i + 7, so v = 6 becomes 06 followed by seven
// zero bytes.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The same little-endian write for a four-byte field.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Each of 400 random tapes must pass the checker, encode, decode and re-encode to the same bytes,
// and give the interpreter's bits unchanged.
TEST(ProgramFormat, CompiledProgramsRoundTrip) {
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        const Tape t = random_tape(seed);
        ASSERT_EQ(check_tape_data(t), "") << "seed " << seed << "\n" << t.dump();
        // An arbitrary pattern with one entry per output; only that it comes back unchanged is
        // tested.
        const std::vector<std::uint32_t> rows(t.outputs.size(), 1), cols(t.outputs.size(), 2);
        // With the native flag on even seeds and the pattern on multiples of 3, all four
        // combinations occur: seed 6 both, 2 native only, 3 pattern only, 1 neither.
        const bool with_pattern = seed % 3 == 0;
        const Bytes bytes = encode(t, seed % 2 == 0, with_pattern ? &rows : nullptr, with_pattern ? &cols : nullptr);
        ProgramParts parts;
        ASSERT_EQ(decode(bytes, parts), "") << "seed " << seed;
        EXPECT_EQ(parts.tape.dump(), t.dump()) << "seed " << seed;
        EXPECT_EQ(parts.native, seed % 2 == 0);
        EXPECT_EQ(parts.has_pattern, with_pattern);
        if (with_pattern) {
            EXPECT_EQ(parts.pattern_rows, rows);
            EXPECT_EQ(parts.pattern_cols, cols);
        }
        // The work length and input count are checked apart from the listing, since eval sizes its
        // arrays from them.
        EXPECT_EQ(parts.tape.work_len(), t.work_len());
        EXPECT_EQ(parts.tape.n_inputs, t.n_inputs);
        // The same bytes again, and the same bits from the interpreter.
        EXPECT_EQ(encode(parts.tape, parts.native, with_pattern ? &rows : nullptr, with_pattern ? &cols : nullptr),
                  bytes);
        // Inputs depend on the seed, so each tape runs on different values.
        const std::vector<double> inputs = inputs_for(t, seed);
        EXPECT_TRUE(same_bits(run_interp(parts.tape, inputs), run_interp(t, inputs))) << "seed " << seed;
    }
}

TEST(ProgramFormat, ConstantsKeepTheirBits) {
    Builder b(4);
    // Values a careless conversion of constants could change: negative zero, infinity, a NaN with
    // a payload and a tiny bit pattern.
    const double values[] = {-0.0, std::numeric_limits<double>::infinity(), f64_from_bits(0x7ff4000000000001ull),
                             f64_from_bits(1)};
    for (std::uint32_t i = 0; i < 4; ++i) b.add(Instr::constant(values[i]), i);
    // An input is also listed as an output, which is why the tape declares one input below.
    b.out({s(0), s(1), s(2), s(3), in(0)});
    b.t.n_inputs = 1;
    ProgramParts parts;
    ASSERT_EQ(decode(encode(b.t), parts), "");
    // Compared as bits, because == on doubles fails for any NaN and does not tell negative zero
    // from zero.
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(f64_bits(parts.tape.instrs[i].value), f64_bits(values[i]));
    EXPECT_EQ(parts.tape.dump(), b.t.dump());
}

// A small valid tape: scalars, a Gemv with a slot-range accumulator, a
// Reduce and a Solve, over two inputs.
Builder valid_tape() {
    // The Builder sizes are exactly what the instructions use: the cases below refuse slot 7, a
    // gather area of 9 and one less scratch than solve_workspace(2, 1) gives.
    Builder b(7, 8, solve_workspace(2, 1));
    b.t.n_inputs = 2;
    b.add(Instr::make(InstrKind::Add, in(0), in(1)), 0);
    b.add(Instr::make(InstrKind::Mul, s(0), in(1)), 1);
    // Role codes for the accumulator: one Add, and one Sub with reference 0, which the
    // role-reference case pushes out of range.
    const std::uint32_t roles = b.pool({role_code(Role::Add), role_code(Role::Sub, 0)});
    const std::uint32_t matrix = b.pool({in(0), s(1), in(1), s(0)});
    // The accumulator adds to and subtracts from the Gemv result a block read in place from the
    // slots, starting at slot 0.
    Accumulator acc{static_cast<std::int32_t>(BlockKind::SlotRange), 0, roles};
    // The Gemv is instruction 2, kernel 0, writing slots 2 and 3; the Reduce after it reads both.
    b.kernel(InstrKind::Gemv, kern(list(matrix), slots(0), 2, 0, 2, 0, acc), 2);
    const std::uint32_t list_at = b.pool({s(2), s(3), in(0)});
    b.add(Instr::make(InstrKind::Reduce, list_at, 3, 0, static_cast<std::uint8_t>(ReduceOp::Max)), 4);
    const std::uint32_t mat = b.pool({s(0), s(1), s(2), s(4)});
    // The Solve is instruction 4, kernel 1, writing slots 5 and 6; its matrix reads slot 0, which
    // is why moving its destination to 0 is refused as reading its own output.
    b.kernel(InstrKind::Solve, kern(list(mat), slots(2), 0, 1, 2, 1), 5);
    b.out({s(5), s(6), in(1)});
    return b;
}

TEST(ProgramFormat, MalformedTapesAreRefusedWithTheirReason) {
    // The unspoiled tape must pass, or every refusal below would prove nothing.
    ASSERT_EQ(check_tape_data(valid_tape().t), "");
    struct Case {
        const char* name;
        std::function<void(Tape&)> spoil;
        const char* why;
    };
    // Each case breaks one rule of the valid tape. In the wrapping case, base 0xffffffff plus
    // count 2 wraps to 1 in 32 bits and must still be seen as past the pool.
    const Case cases[] = {
        {"slot read before written", [](Tape& t) { t.instrs[1].bc.b = s(4); }, "operand read before it is written"},
        {"slot past the area", [](Tape& t) { t.instrs[1].a = s(7); }, "slot operand past the slot area"},
        {"input past the inputs", [](Tape& t) { t.instrs[0].a = in(2); }, "input operand past the inputs"},
        {"own destination read first", [](Tape& t) { t.instrs[0].a = s(0); }, "operand read before it is written"},
        {"destination past the area", [](Tape& t) { t.dests[0] = 7; }, "destination past the slot area"},
        {"missing destination", [](Tape& t) { t.dests.pop_back(); }, "one destination per instruction"},
        {"unknown unary", [](Tape& t) { t.instrs[0] = Instr::make(InstrKind::Unary, in(0), 0, 0, kUnaryOps); },
         "operation code outside the catalogue"},
        {"unused field", [](Tape& t) { t.instrs[0].bc.c = 1; }, "unused instruction field set"},
        {"pool range past the pool", [](Tape& t) { t.instrs[3].a = static_cast<std::uint32_t>(t.pool.size()) - 1; },
         "pool range past the pool"},
        {"pool range wrapping", [](Tape& t) { t.instrs[3].a = 0xffffffffu, t.instrs[3].bc.b = 2; },
         "pool range past the pool"},
        {"reduce wider than the gather area", [](Tape& t) { t.n_gather = 2; }, "gather area too small"},
        {"kernel index past the table", [](Tape& t) { t.instrs[2].a = 7; }, "kernel index past the kernel table"},
        {"kernel entry of another kind", [](Tape& t) { t.instrs[2].a = 1; }, "kernel entry of another kind"},
        {"zero dimension", [](Tape& t) { t.kernels[0].m = 0; }, "bad kernel dimensions"},
        {"huge product", [](Tape& t) { t.kernels[0].m = t.kernels[0].n = 0x80000000u; },
         "kernel block larger than the limit"},
        {"solve batch product overflowing", [](Tape& t) { t.kernels[1].batch = t.kernels[1].n = 0xffffffffu; },
         "kernel block larger than the limit"},
        {"output block past the slots", [](Tape& t) { t.dests[2] = 6; }, "kernel output block past the slot area"},
        {"reads its own output", [](Tape& t) { t.kernels[0].acc.base = 1; },
         "slot block read before it is written"},
        {"overlapping written block", [](Tape& t) { t.dests[2] = 1; }, "kernel reads its own output block"},
        {"list naming its own output", [](Tape& t) { t.dests[4] = 0; }, "kernel reads its own output block"},
        {"input block past the inputs", [](Tape& t) { t.kernels[0].a = inputs(0); }, "input block past the inputs"},
        {"role reference past the block",
         [](Tape& t) { t.pool[t.kernels[0].acc.roles + 1] = role_code(Role::Sub, 2); }, "bad role code"},
        {"accumulator kind", [](Tape& t) { t.kernels[0].acc.kind = 3; }, "accumulator of unknown kind"},
        {"accumulator on a solve", [](Tape& t) { t.kernels[1].acc.kind = kAccNoSource; }, "accumulator on a solve"},
        {"scratch too small", [](Tape& t) { t.n_scratch -= 1; }, "scratch area too small"},
        {"output never written", [](Tape& t) { t.n_slots = 8, t.outputs[0] = s(7); }, "operand read before it is written"},
        {"slot area past what is written", [](Tape& t) { t.n_slots = 8; }, "work area larger than its instructions use"},
        {"gather area past what is gathered", [](Tape& t) { t.n_gather = 9; },
         "work area larger than its instructions use"},
        {"scratch area past the workspace", [](Tape& t) { t.n_scratch += 1; },
         "work area larger than its instructions use"},
        {"work array past the limit", [](Tape& t) { t.n_gather = kMaxProgramValues; },
         "work array larger than the limit"},
    };
    for (const Case& c : cases) {
        // A fresh valid tape for each case, so the spoils never add up.
        Builder b = valid_tape();
        c.spoil(b.t);
        EXPECT_EQ(check_tape_data(b.t), c.why) << c.name;
        // The format holds one destination per instruction by construction.
        if (b.t.dests.size() == b.t.instrs.size()) {
            // Decoding the spoiled tape's bytes must give the checker's reason, so a tape the
            // checker refuses cannot pass in through the format.
            EXPECT_EQ(decode(encode(b.t)), c.why) << c.name;
        }
    }
}

TEST(ProgramFormat, MalformedHeadersAreRefused) {
    // Every case spoils a copy of one good encoding, so each refusal comes from the single field
    // changed.
    const Bytes good = encode(valid_tape().t);
    ASSERT_EQ(decode(good), "");
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        const char* why;
    };
    // Flag 4 marks constants, so setting it alone makes the loader expect a constants section the
    // bytes lack, and the length check refuses it; flag 8 is not known at all.
    const Case cases[] = {
        {"magic", [](Bytes& b) { b[0] = 'X'; }, "not a program (bad magic)"},
        {"version", [](Bytes& b) { put_u32(b, kVersionAt, 2); }, "unsupported format version"},
        {"flags", [](Bytes& b) { put_u32(b, kFlagsAt, 8); }, "unknown flags"},
        {"constants flag without a count", [](Bytes& b) { put_u32(b, kFlagsAt, 4); },
         "length does not match the header"},
        {"instruction count", [](Bytes& b) { put_u64(b, kNInstrsAt, 6); }, "length does not match the header"},
        {"huge instruction count", [](Bytes& b) { put_u64(b, kNInstrsAt, 1ull << 60); },
         "length does not match the header"},
        {"count wrapping the size", [](Bytes& b) { put_u64(b, kNInstrsAt, 0xcccccccccccccccdull); },
         "length does not match the header"},
        {"huge slot area", [](Bytes& b) { put_u64(b, kNSlotsAt, ~0ull); }, "work array larger than the limit"},
        {"huge gather area", [](Bytes& b) { put_u64(b, kNGatherAt, 1ull << 40); }, "work array larger than the limit"},
        {"huge scratch area", [](Bytes& b) { put_u64(b, kNScratchAt, 1ull << 31); },
         "work array larger than the limit"},
        {"trailing byte", [](Bytes& b) { b.push_back(0); }, "length does not match the header"},
        {"instruction kind", [](Bytes& b) { b[kHeaderEnd] = 16; }, "instruction of unknown kind"},
    };
    for (const Case& c : cases) {
        // A fresh copy per case.
        Bytes b = good;
        c.spoil(b);
        EXPECT_EQ(decode(b), c.why) << c.name;
    }
    // Every truncation is refused.
    for (std::size_t len = 0; len < good.size(); ++len)
        EXPECT_NE(decode(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len))), "") << len;
}

// A Gemm whose matrix is a Constant block (3 x 2, negative zero and a NaN
// payload among its values) and whose second factor is read transposed
// from the same constants, then a Gemv over a Constant vector.
Builder constant_tape() {
    // Two instructions fill slots 0 and 1, the Gemm writes slots 2 to 4 from constants 0 onward,
    // the Gemv writes slot 5 from constants 4 onward, and slot 6 multiplies two kernel outputs.
    Builder b(7, 5, 0);
    b.t.n_inputs = 2;
    b.t.constants = {1.5, -0.0, f64_from_bits(0x7ff4000000000001ull), 3.25, -2.0, 0.5, 4.0, -1.0};
    b.add(Instr::make(InstrKind::Add, in(0), in(1)), 0);
    b.add(Instr::make(InstrKind::Mul, in(0), in(1)), 1);
    b.kernel(InstrKind::Gemm, kern(constants(0), slots(0), 3, 2, 1), 2);
    b.kernel(InstrKind::Gemv, kern(constants(4), slots(2), 1, 0, 3), 5);
    b.add(Instr::make(InstrKind::Mul, s(5), s(2)), 6);
    b.out({s(2), s(3), s(4), s(5), s(6)});
    return b;
}

TEST(ProgramFormat, ConstantBlocksRoundTripAndAreChecked) {
    const Tape t = constant_tape().t;
    // The checker accepts constant blocks before any bytes are involved.
    ASSERT_EQ(check_tape_data(t), "");
    const Bytes bytes = encode(t);
    ProgramParts parts;
    ASSERT_EQ(decode(bytes, parts), "");
    EXPECT_EQ(parts.tape.dump(), t.dump());
    ASSERT_EQ(parts.tape.constants.size(), t.constants.size());
    // Constants are compared as bits so the negative zero and the NaN payload must survive the
    // round trip.
    for (std::size_t i = 0; i < t.constants.size(); ++i)
        EXPECT_EQ(f64_bits(parts.tape.constants[i]), f64_bits(t.constants[i])) << i;
    EXPECT_EQ(encode(parts.tape), bytes);
    // The decoded tape must also run identically in the interpreter and in native code.
    exercise(parts.tape, "constant blocks");
    // A tape without constants keeps the layout it had before: no flag.
    EXPECT_EQ(encode(valid_tape().t)[kFlagsAt], 0);

    struct Case {
        const char* name;
        std::function<void(Tape&)> spoil;
        const char* why;
    };
    // Constant blocks are bounded by the constants list; constants cannot feed an accumulator; and
    // a constant block uses no gather area, so claiming 8 is refused.
    const Case cases[] = {
        {"block past the constants", [](Tape& t) { t.kernels[1].a.base = 6; }, "constant block past the constants"},
        {"base past the constants", [](Tape& t) { t.kernels[0].a.base = 9; }, "constant block past the constants"},
        {"constant accumulator source",
         [](Tape& t) {
             t.kernels[1].acc = Accumulator{static_cast<std::int32_t>(BlockKind::Constant), 0, 0};
             // The pool is replaced so the accumulator's role reference at 0 exists and the
             // refusal comes from the accumulator kind.
             t.pool = {role_code(Role::Add)};
         },
         "accumulator of unknown kind"},
        {"gather area claimed for constants", [](Tape& t) { t.n_gather = 8; },
         "work area larger than its instructions use"},
    };
    for (const Case& c : cases) {
        Builder b = constant_tape();
        c.spoil(b.t);
        EXPECT_EQ(check_tape_data(b.t), c.why) << c.name;
        // As for the other malformed tapes, the loader must give the checker's reason.
        EXPECT_EQ(decode(encode(b.t)), c.why) << c.name;
    }
    // The constants flag with no constants, and every truncation, are refused.
    Bytes empty = encode(valid_tape().t);
    // Sets the constants flag on a tape that has none.
    put_u32(empty, kFlagsAt, 4);
    // Eight zero bytes after the header give the length check a count to match, so the refusal
    // comes from the empty constants list itself.
    empty.insert(empty.begin() + kHeaderEnd, 8, 0);
    EXPECT_EQ(decode(empty), "an empty list of constants");
    for (std::size_t len = 0; len < bytes.size(); ++len)
        EXPECT_NE(decode(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len))), "") << len;
}

TEST(ProgramFormat, MutatedBytesAreRefusedOrRunCleanly) {
    // A fixed seed keeps the mutations the same on every run.
    random_graph::Rng rng{2024};
    // Boundaries of signed and unsigned 32-bit values, plus 16, the instruction kind the header
    // test shows as unknown.
    static const std::uint32_t interesting[] = {0, 1, 2, 3, 0x7fffffffu, 0x80000000u, 0x80000001u, 0xffffffffu, 16};
    int accepted = 0, refused = 0;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
        // Seeds spaced by 7919 give tapes other than the round-trip test's.
        const Tape t = random_tape(seed * 7919);
        // The native flag is set so decoded programs carry it.
        const Bytes good = encode(t, true);
        for (int round = 0; round < 40; ++round) {
            Bytes b = good;
            // One to three edits per round.
            const int edits = 1 + static_cast<int>(rng.below(3));
            for (int e = 0; e < edits; ++e) {
                // Past the magic: a mutation there only tests the first check.
                const std::size_t at = 8 + rng.below(static_cast<std::uint32_t>(b.size() - 8));
                switch (rng.below(3)) {
                    // Flips a single bit, the smallest change that can slip past the checks.
                    case 0: b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8)); break;
                    case 1: b[at] = static_cast<std::uint8_t>(rng.next()); break;
                    default:
                        // Writes a four-byte boundary value only where it fits; otherwise this
                        // edit is skipped.
                        if (at + 4 <= b.size()) put_u32(b, at, interesting[rng.below(std::size(interesting))]);
                        break;
                }
            }
            ProgramParts parts;
            const std::string why = decode(b, parts);
            // A refusal is a valid outcome; only accepted bytes go further.
            if (!why.empty()) {
                ++refused;
                continue;
            }
            ++accepted;
            // Accepted bytes must then list, interpret and compile without failing inside.
            exercise(parts.tape, "seed " + std::to_string(seed) + " round " + std::to_string(round));
        }
    }
    // Both outcomes occur, so both paths were exercised.
    EXPECT_GT(accepted, 50);
    // Out of 60 × 40 = 2400 rounds, both outcomes must occur often enough.
    EXPECT_GT(refused, 500);
}

TEST(ProgramFormat, RandomBytesAreRefused) {
    random_graph::Rng rng{99};
    const Bytes good = encode(valid_tape().t);
    for (int round = 0; round < 2000; ++round) {
        // Random bodies behind a plausible header, and wholly random bytes.
        Bytes b(rng.below(400));
        for (auto& x : b) x = static_cast<std::uint8_t>(rng.next());
        // On even rounds the good header is copied over the start so the loader gets past the
        // magic and the header to the body checks.
        if (round % 2 == 0 && b.size() >= kHeaderEnd) std::memcpy(b.data(), good.data(), kHeaderEnd);
        ProgramParts parts;
        // Nothing needs to be accepted here; anything that is must still run without failing
        // inside.
        if (decode(b, parts).empty()) exercise(parts.tape, "random round " + std::to_string(round));
    }
}
