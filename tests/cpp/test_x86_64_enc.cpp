// x86-64 encoders: each row holds the call, the bytes GNU as gives for the
// same instructions and objdump's text for them (tools/gen_x86_64_enc.py
// writes the rows). The bytes are checked everywhere; where an x86-64
// disassembler is installed, the disassembly of the emitted bytes is
// checked against the text as well.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "graph/error.hpp"
#include "jit/x86_64_enc.hpp"
#include "x86_64_snippet.hpp"

using namespace vantu;
using namespace vantu::x64;

namespace {

// The frame address of a host function: rsp at its entry minus 8, a
// multiple of 16 when the call was made with rsp 16-byte aligned.
[[gnu::noinline]] void probe_frame(std::uint64_t* out) {
    *out = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

void ok(bool fits) { EXPECT_TRUE(fits) << "branch out of reach"; }

struct EncRow {
    std::function<void(CodeBuffer&)> emit;
    std::vector<std::uint8_t> bytes;
    const char* text;  // objdump's text, instructions joined by "; "
};

const std::vector<EncRow>& rows() {
    static const std::vector<EncRow> table = {
#include "../data/x86_64_enc_rows.inc"
    };
    return table;
}

std::vector<std::uint8_t> emitted(const EncRow& row) {
    CodeBuffer c;
    row.emit(c);
    return c.bytes();
}

bool is_hex(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// objdump's text with one space after the mnemonic, without comments and
// symbols, and with direct branch targets relative to the branch (as the
// generator writes them).
std::string canonical(std::string text, std::uint64_t addr) {
    if (auto at = text.find('#'); at != std::string::npos) text.resize(at);
    for (auto at = text.find(" <"); at != std::string::npos; at = text.find(" <")) {
        const auto close = text.find('>', at);
        text.erase(at, close == std::string::npos ? std::string::npos : close + 1 - at);
    }
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
    const auto gap = text.find_first_of(" \t");
    if (gap == std::string::npos) return text;
    const std::string mnemonic = text.substr(0, gap);
    std::string operands = text.substr(text.find_first_not_of(" \t", gap));
    const bool branch = mnemonic[0] == 'j' || mnemonic == "call";
    std::string target = operands.rfind("0x", 0) == 0 ? operands.substr(2) : operands;
    if (branch && is_hex(target)) {
        const long long rel = static_cast<long long>(std::stoull(target, nullptr, 16)) - static_cast<long long>(addr);
        operands = std::string(".") + (rel >= 0 ? "+" : "") + std::to_string(rel);
    }
    return mnemonic + " " + operands;
}

// One disassembly line "  addr:<tab>bytes<tab>text": the address and the text.
bool parse_line(const std::string& line, std::uint64_t& addr, std::string& text) {
    const auto colon = line.find(":\t");
    if (colon == std::string::npos) return false;
    std::string head = line.substr(0, colon);
    head.erase(0, head.find_first_not_of(' '));
    const auto tab = line.find('\t', colon + 2);
    if (!is_hex(head) || tab == std::string::npos) return false;
    addr = std::stoull(head, nullptr, 16);
    text = line.substr(tab + 1);
    return true;
}

}  // namespace

TEST(X64Encode, BytesMatchTheAssembler) {
    for (const EncRow& row : rows()) {
        std::vector<std::uint8_t> got = emitted(row);
        std::string hex;
        for (std::uint8_t b : got) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02x ", b);
            hex += buf;
        }
        EXPECT_EQ(got, row.bytes) << row.text << "\n  emitted: " << hex;
    }
}

TEST(X64Encode, TextsMatchTheDisassembler) {
    if (std::system("objdump --help 2>/dev/null | grep -q x86-64") != 0)
        GTEST_SKIP() << "no objdump for x86-64 here";
    std::string path = ::testing::TempDir() + "vantu_x86_64_rows.bin";
    std::vector<std::size_t> starts;
    std::vector<std::uint8_t> all;
    for (const EncRow& row : rows()) {
        starts.push_back(all.size());
        std::vector<std::uint8_t> b = emitted(row);
        all.insert(all.end(), b.begin(), b.end());
    }
    starts.push_back(all.size());
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(all.data(), 1, all.size(), f);
        std::fclose(f);
    }
    std::string cmd = "objdump -D -b binary -m i386:x86-64 -M intel --insn-width=16 " + path + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> joined(rows().size());
    char buf[512];
    std::size_t row = 0;
    bool any = false;
    while (std::fgets(buf, sizeof buf, p)) {
        std::string s(buf), text;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::uint64_t addr = 0;
        if (!parse_line(s, addr, text)) continue;
        any = true;
        while (row + 1 < starts.size() && addr >= starts[row + 1]) ++row;
        ASSERT_LT(row, rows().size());
        joined[row] += (joined[row].empty() ? "" : "; ") + canonical(text, addr);
    }
    pclose(p);
    if (!any) GTEST_SKIP() << "the disassembler could not be run here";
    for (std::size_t i = 0; i < rows().size(); ++i) EXPECT_EQ(joined[i], rows()[i].text);
}

TEST(X64Encode, ValuesThatDoNotFitAreRefused) {
    EXPECT_FALSE(Imm32::from(std::int64_t{INT32_MAX} + 1));
    EXPECT_FALSE(Imm32::from(std::int64_t{INT32_MIN} - 1));
    EXPECT_TRUE(Imm32::from(INT32_MIN));
    EXPECT_FALSE(Mem::at_offset(rax, std::int64_t{1} << 31));
    EXPECT_TRUE(Mem::at_offset(rax, -(std::int64_t{1} << 31)));
    EXPECT_FALSE(Mem::indexed(rax, rsp, Scale::x8));
    EXPECT_TRUE(Mem::indexed(rsp, r12, Scale::x8));
    EXPECT_FALSE(BitIndex::from(64));
    EXPECT_FALSE(Rel32::from(std::int64_t{1} << 31));
    EXPECT_FALSE(Frame::make({}, std::uint64_t{1} << 31));
    // EVEX forms take registers 0 .. 15 only (R' and V' stay fixed) and
    // opmasks 0 .. 7; anything else is refused before a byte is written.
    for (const auto& emit : std::vector<std::function<void(CodeBuffer&)>>{
             [](CodeBuffer& c) { vaddpd(c, Zmm{16}, zmm1, zmm2); },
             [](CodeBuffer& c) { vaddpd(c, zmm1, Zmm{31}, zmm2); },
             [](CodeBuffer& c) { vsqrtpd(c, zmm1, Zmm{16}); },
             [](CodeBuffer& c) { vblendmpd(c, zmm1, Kreg{8}, zmm2, zmm3); }}) {
        CodeBuffer c;
        EXPECT_THROW(emit(c), InternalError);
        EXPECT_EQ(c.size(), 0u);
    }
}

// The frame leaves rsp 16-byte aligned for every count of saved registers
// and every size of locals, and covers the locals.
TEST(X64Encode, FramesKeepTheStackAligned) {
    const std::vector<Gpr> callee_saved = {rbx, r12, r13, r14, r15};
    for (std::size_t n = 0; n <= callee_saved.size(); ++n) {
        for (std::uint64_t locals : {0, 1, 8, 9, 16, 24, 4095}) {
            auto f = Frame::make(std::vector<Gpr>(callee_saved.begin(), callee_saved.begin() + n), locals);
            ASSERT_TRUE(f);
            EXPECT_EQ((8 + 8 * (1 + n) + f->stack_drop) % 16, 0u) << n << " " << locals;
            EXPECT_GE(f->stack_drop, locals);
            EXPECT_LT(f->stack_drop, locals + 16);
        }
    }
}

// A label bound past 2 GiB of code is out of reach of a rel32 branch
// (simulated with a position set by hand), and a label is bound once.
TEST(X64Encode, LabelFailuresAreReported) {
    CodeBuffer c;
    Label far;
    far.pos = std::size_t{3} << 30;
    EXPECT_FALSE(jmp(c, far));
    Label near;
    EXPECT_TRUE(jcc(c, Cond::e, near));
    EXPECT_TRUE(bind(c, near));
    EXPECT_EQ(c.read32(5 + 2), 0u);  // after the far jmp (5 bytes) and 0f 84
    EXPECT_FALSE(bind(c, near)) << "a label is bound once";
}

// Code built on the frame calls a host function with rsp 16-byte aligned and
// gives every callee-saved register back. An outer function (itself a
// frame saving all five) loads known values into them, calls an inner
// function whose frame saves some and clobbers those it saved and its
// locals, then stores the registers it got back.
TEST(X64Encode, FramesAlignCallsAndRestoreCalleeSavedRegisters) {
    VANTU_SKIP_OFF_X64();
    const std::vector<Gpr> callee_saved = {rbx, r12, r13, r14, r15};
    auto pattern = [](std::size_t i) { return 0x0101010101010101ull * (i + 1); };
    for (std::size_t n = 0; n <= callee_saved.size(); ++n) {
        for (std::uint64_t locals : {0, 8, 24, 4096}) {
            const std::vector<Gpr> saved(callee_saved.begin(), callee_saved.begin() + n);
            const Frame inner_frame = *Frame::make(saved, locals);
            const Frame outer_frame = *Frame::make(callee_saved, 8);
            CodeBuffer c;
            Label inner;
            // outer(std::uint64_t* out): out[0..4] = the registers, out[5] = the probe.
            emit_prologue(c, outer_frame);
            mov(c, Mem::at(rsp), rdi);
            for (std::size_t i = 0; i < callee_saved.size(); ++i) emit_mov_imm(c, callee_saved[i], pattern(i));
            lea(c, rdi, Mem::at(rdi, 40));
            ok(call(c, inner));
            mov(c, rax, Mem::at(rsp));
            for (std::size_t i = 0; i < callee_saved.size(); ++i)
                mov(c, Mem::at(rax, static_cast<std::int32_t>(8 * i)), callee_saved[i]);
            emit_epilogue(c, outer_frame);
            // inner(std::uint64_t* out)
            ok(bind(c, inner));
            emit_prologue(c, inner_frame);
            for (Gpr r : saved) mov(c, r, Imm32{-1});
            if (locals != 0) {
                mov(c, Mem::at(rsp), rdi);
                mov(c, *Mem::at_offset(rsp, static_cast<std::int64_t>(locals) - 8), rdi);
            }
            emit_mov_imm(c, rax, reinterpret_cast<std::uintptr_t>(&probe_frame));
            call(c, rax);
            emit_epilogue(c, inner_frame);

            x64_test::MappedCode code(c.take());
            auto fn = code.entry<void (*)(std::uint64_t*)>();
            ASSERT_NE(fn, nullptr);
            std::uint64_t out[6] = {};
            fn(out);
            for (std::size_t i = 0; i < callee_saved.size(); ++i)
                EXPECT_EQ(out[i], pattern(i)) << "register " << i << ", " << n << " saved, " << locals << " bytes";
            EXPECT_EQ(out[5] % 16, 0u) << n << " saved, " << locals << " bytes of locals";
        }
    }
}

// Work offsets past 2^31 bytes (slots past 2^28) go through the scratch
// register as an index: a base 2^32 + 8 bytes below the data reads and
// writes the right value. No program that large fits a test, so the
// sequences run on their own.
TEST(X64Encode, OffsetsPastTwoGiBThroughTheScratchRegister) {
    VANTU_SKIP_OFF_X64();
    for (std::uint64_t offset : {std::uint64_t{0x80000000}, std::uint64_t{0x100000008}, std::uint64_t{0x7fffffff8}}) {
        SCOPED_TRACE(offset);
        x64_test::Snippet load(
            [&](CodeBuffer& c) {
                mov(c, r10, rdi);
                emit_mov_imm(c, rax, offset);
                sub(c, r10, rax);
                emit_load_f64(c, xmm0, r10, offset + 8, r11);  // in[1]
                emit_store_f64(c, xmm0, r10, offset + 16, r11);  // in[2] = in[1]
                emit_load_f64(c, xmm1, r10, offset + 16, r11);
            },
            {}, xmm1);
        ASSERT_TRUE(load.ok());
        EXPECT_EQ(load({0, 0x4009'21fb'5444'2d18ull, 0}), 0x4009'21fb'5444'2d18ull);
    }
}
