// Lane code against lone native evaluation and the interpreter: each lane
// of a native batch has exactly the bits of its instance evaluated alone,
// at every lane width this processor can be made to use, for every batch
// size around the lane blocks, and with special values in one lane only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "eval/batch.hpp"
#include "eval/interp.hpp"
#include "graph/error.hpp"
#include "graph/semantics.hpp"
#include "jit/native.hpp"
#include "jit/native_batch.hpp"
#include "jit/x86_64.hpp"
#include "jit/x86_64_cpu.hpp"
#include "test_jit_programs.hpp"

using namespace vantu;
using namespace jit_test;

namespace {

// A lane width forced through HideCpuFeatures (x86-64 only).
struct Width {
    const char* name;
    bool hide_sse41, hide_avx, hide_avx2, hide_avx512f;
};
void PrintTo(const Width& w, std::ostream* os) { *os << w.name; }

class JitLanes : public testing::TestWithParam<Width> {
protected:
    void SetUp() override {
        const Width& w = GetParam();
        if (host_target() == nullptr) GTEST_SKIP() << "needs a native target";
        if (host_target() != &kX86_64Target && (w.hide_sse41 || w.hide_avx || w.hide_avx2 || w.hide_avx512f))
            GTEST_SKIP() << "hiding features is for the x86-64 target";
        hide_.emplace(w.hide_sse41, w.hide_avx, w.hide_avx2, w.hide_avx512f);
    }
    std::optional<HideCpuFeatures> hide_;
};

// The lanes the target picks under the hidden features.
std::size_t expected_lanes(const Width& w) {
    if (host_target() != &kX86_64Target) return host_target()->lane_width();
    const x64::CpuFeatures& f = x64::host_cpu_features();
    if (!f.avx || !f.avx2 || w.hide_avx || w.hide_avx2) return 2;
    return f.avx512f && !w.hide_avx512f ? 8 : 4;
}

std::unique_ptr<NativeCode> compile(const Tape& t) {
    NativeCompile c = compile_native_code(t);
    EXPECT_FALSE(c.error.has_value());
    return std::move(c.code);
}

// `count` instances of rows, cycling through `rows` (n_inputs values each).
std::vector<double> instances(const std::vector<std::vector<double>>& rows, std::size_t count) {
    std::vector<double> v;
    for (std::size_t i = 0; i < count; ++i) v.insert(v.end(), rows[i % rows.size()].begin(), rows[i % rows.size()].end());
    return v;
}

// Every instance of a native batch against its lone native evaluation (the
// same bits) and against the interpreter (the same value, any NaN for a NaN).
void expect_lanes_match(const Tape& t, const NativeCode& code, const std::vector<double>& in, std::size_t n_inputs,
                        const std::string& what) {
    const std::size_t width = std::max<std::size_t>(n_inputs, 1);
    const std::size_t count = in.size() / width, n_out = code.n_outputs();
    std::vector<double> batch;
    eval_many_native(code, in, n_inputs, batch);
    ASSERT_EQ(batch.size(), count * n_out) << what;
    std::vector<double> row(std::max<std::size_t>(code.input_width, n_inputs), kNaN);
    std::vector<double> work(code.work_len), lone(n_out), interp(n_out), iwork(t.work_len() + 1);
    for (std::size_t i = 0; i < count; ++i) {
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i * n_inputs), n_inputs, row.begin());
        eval_native(code, row, work, lone);
        eval(t, std::span<const double>(row.data(), n_inputs), iwork, interp);
        for (std::size_t k = 0; k < n_out; ++k) {
            const double got = batch[i * n_out + k];
            ASSERT_EQ(f64_bits(got), f64_bits(lone[k]))
                << what << ": instance " << i << " of " << count << ", output " << k << " lanes " << code.lanes;
            ASSERT_TRUE(f64_bits(got) == f64_bits(interp[k]) || (got != got && interp[k] != interp[k]))
                << what << ": instance " << i << ", output " << k << " against the interpreter";
        }
    }
}

Tape program_tape(const Program& p) {
    TapeBuilder b;
    b.t.n_inputs = p.n_inputs;
    p.build(b);
    output_every_written_slot(b.t);
    b.t.outputs.push_back(in(0));
    return b.t;
}

}  // namespace

TEST_P(JitLanes, EveryKindAtEveryBatchSizeAroundTheBlocks) {
    for (const Program& p : programs()) {
        const Tape t = program_tape(p);
        auto code = compile(t);
        ASSERT_TRUE(code);
        const std::size_t lanes = code->lanes;
        EXPECT_EQ(lanes, expected_lanes(GetParam()));
        const auto rows = input_cases(p.n_inputs);
        for (std::size_t n = 0; n <= 3 * std::max<std::size_t>(lanes, 1) + 1; ++n)
            expect_lanes_match(t, *code, instances(rows, n), p.n_inputs, std::string(p.name) + " x" + std::to_string(n));
    }
}

TEST_P(JitLanes, RandomTapes) {
    for (const RandomTape& r : random_tapes()) {
        auto code = compile(r.tape);
        ASSERT_TRUE(code);
        expect_lanes_match(r.tape, *code, instances(input_cases(r.n_inputs), 11), r.n_inputs, r.name);
    }
}

// One special value in one lane of a block of ordinary values: that lane
// gets the special value's result and its neighbours their own.
TEST_P(JitLanes, SpecialValueInOneLaneOnly) {
    const double specials[] = {kNaN, -kNaN, f64_from_bits(0x7ff4000000000001ull), kInf, -kInf, 0.0, -0.0,
                               4.9e-324, -2.2e-308, 1e308, -1.7976931348623157e308,
                               // The edges of the clamps of the own exp and ln.
                               80.0, 80.5, 1e-30, 1.0000000000000001e-30, -3.0};
    for (const Program& p : programs()) {
        const Tape t = program_tape(p);
        auto code = compile(t);
        ASSERT_TRUE(code);
        const std::size_t lanes = std::max<std::size_t>(code->lanes, 1);
        std::vector<std::vector<double>> rows;
        std::uint64_t s = 99;
        for (std::size_t l = 0; l < lanes; ++l) {
            std::vector<double> v(p.n_inputs);
            for (double& x : v) {
                s = s * 6364136223846793005ull + 1442695040888963407ull;
                x = (static_cast<double>(s >> 11) * 0x1.0p-53 - 0.3) * 6.0;
            }
            rows.push_back(v);
        }
        for (double special : specials)
            for (std::size_t l = 0; l < lanes; ++l)
                for (std::size_t k = 0; k < p.n_inputs; ++k) {
                    auto block = rows;
                    block[l][k] = special;
                    expect_lanes_match(t, *code, instances(block, lanes), p.n_inputs,
                                       std::string(p.name) + " special in lane " + std::to_string(l) + " input " +
                                           std::to_string(k));
                    if (HasFatalFailure()) return;
                }
    }
}

// A batch of several parallel chunks, each cut into lane blocks, with a
// tail block of padding lanes at the end.
TEST_P(JitLanes, LargeBatchesAcrossChunks) {
    const RandomTape r = random_tapes()[3];
    auto code = compile(r.tape);
    ASSERT_TRUE(code);
    expect_lanes_match(r.tape, *code, instances(input_cases(r.n_inputs), 3 * kParallelBatch + 7), r.n_inputs,
                       r.name);
}

INSTANTIATE_TEST_SUITE_P(Widths, JitLanes,
                         testing::Values(Width{"Widest", false, false, false, false},
                                         Width{"Avx2", false, false, false, true},
                                         Width{"Sse2", false, false, true, false},
                                         Width{"Sse2NoSse41", true, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// VANTU_NATIVE_LANES caps the lane width; 0 (or 1) turns lane code off and
// batches run the scalar code, with the same results.
TEST(JitLanesSwitch, EnvironmentCapsTheLanes) {
    if (host_target() == nullptr || host_target()->lane_width() == 0) GTEST_SKIP() << "needs lane code";
    const Tape t = program_tape(programs()[0]);
    const std::size_t widest = host_target()->lane_width();
    for (const auto& [value, lanes] : std::vector<std::pair<const char*, std::size_t>>{
             {"0", 0}, {"1", 0}, {"2", 2}, {"3", 2}, {"4", std::min<std::size_t>(4, widest)},
             {"7", std::min<std::size_t>(4, widest)}, {"64", widest}, {"", widest}, {"four", widest}}) {
        setenv("VANTU_NATIVE_LANES", value, 1);
        auto code = compile(t);
        unsetenv("VANTU_NATIVE_LANES");
        ASSERT_TRUE(code);
        EXPECT_EQ(code->lanes, lanes) << value;
        EXPECT_EQ(code->lane_entries.empty(), lanes == 0);
        expect_lanes_match(t, *code, instances(input_cases(programs()[0].n_inputs), 9), programs()[0].n_inputs,
                           value);
    }
}

// A kernel that fails inside the lane host entry fails the batch with the
// kernel's message once its segment has returned; a later batch is clean.
TEST(JitLanesSwitch, HostFailuresInLaneCodeFailTheBatch) {
    TapeBuilder b;
    b.t.n_inputs = 6;
    b.kernel(InstrKind::Solve, solve(2, 1, 1, inputs(0), inputs(4)), 0);
    b.op(InstrKind::Add, 2, 0, 1);
    b.outputs({2});
    auto code = compile(b.t);
    if (!code || code->lanes == 0) GTEST_SKIP() << "needs lane code";
    const std::vector<double> in = instances({{2.0, 1.0, 1.0, 3.0, 1.0, 2.0}}, 5);
    expect_lanes_match(b.t, *code, in, 6, "solve");
    code->host.kernels[0].workspace_len = 3;  // less than the 2 x 3 values the solve needs
    std::vector<double> out;
    try {
        eval_many_native(*code, in, 6, out);
        ADD_FAILURE() << "no failure";
    } catch (const InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("solve workspace"), std::string::npos) << e.what();
    }
    code->host.kernels[0].workspace_len = 6;
    expect_lanes_match(b.t, *code, in, 6, "solve again");
}

// A program without inputs takes one unread value per instance; a program
// that reads past its inputs sees that value at input 0 and NaN beyond, in
// lanes as in the interpreter.
TEST(JitLanesSwitch, InstancesWithoutInputs) {
    TapeBuilder b;
    b.constant(2.5, 0);
    b.op(InstrKind::Mul, 1, 0, in(0));
    b.outputs({0, 1});
    b.t.outputs.push_back(in(0));
    b.t.outputs.push_back(in(1));
    auto code = compile(b.t);
    if (!code) GTEST_SKIP() << "needs a native target";
    const std::vector<double> in_values = {5.0, -0.0, kNaN, 1e300, 7.0};
    std::vector<double> native, interpreted;
    eval_many_native(*code, in_values, 0, native);
    eval_many_interpreted(b.t, in_values, 0, interpreted);
    ASSERT_EQ(native.size(), interpreted.size());
    for (std::size_t i = 0; i < native.size(); ++i)
        EXPECT_TRUE(f64_bits(native[i]) == f64_bits(interpreted[i]) || (native[i] != native[i] && interpreted[i] != interpreted[i]))
            << i << ": " << native[i] << " " << interpreted[i];
}

// Lane code for every target builds on every host (the encoders are
// portable): a tape past the reach of the short offsets, at each lane count
// the target has, laid out at the target's alignment.
TEST(JitLanesImage, EveryTargetBuildsItsLaneCodeAnywhere) {
    const RandomTape r = random_tapes().back();
    for (const Target* t : targets()) {
        for (std::size_t lanes : t == &kX86_64Target ? std::vector<std::size_t>{2, 4, 8} : std::vector<std::size_t>{2}) {
            const NativeImage scalar = build_native_image(r.tape, *t);
            const NativeImage image = build_native_image(r.tape, *t, lanes);
            EXPECT_EQ(image.entry_offsets.size(), scalar.entry_offsets.size()) << t->name << " " << lanes;
            for (std::size_t off : image.entry_offsets) EXPECT_EQ(off % t->code_align, 0u);
            EXPECT_FALSE(image.bytes.empty());
        }
    }
}
