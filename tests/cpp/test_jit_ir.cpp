// Lowering tapes to the native IR: product expansion, widths, use maps,
// host-call classification and the malformed-tape stops.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "graph/error.hpp"
#include "jit/aarch64.hpp"
#include "jit/ir.hpp"
#include "jit/target.hpp"
#include "test_jit_tapes.hpp"

using namespace vantu;
using namespace jit_test;

namespace {

// Copies the operands that ir.list yields for l into a vector, so a whole operand list can be
// compared with EXPECT_EQ.
std::vector<Operand> words(const IrProgram& ir, IrList l) {
    auto s = ir.list(l);
    return {s.begin(), s.end()};
}

// Runs f and returns the message of the InternalError it throws, or "no failure" when f returns
// normally; any other exception type escapes and fails the test.
template <class F>
std::string failure_of(F f) {
    try {
        f();
    } catch (const InternalError& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace

TEST(JitIr, GemvBelowEightRowsBecomesDotNodes) {
    // Seven rows falls below the threshold and expands into Dot nodes; eight rows stays a single
    // Kernel node, so both sides of the boundary are checked.
    for (std::uint32_t m : {7u, 8u}) {
        TapeBuilder b;
        // A in slots 0 .. 3m, x as inputs 0 .. 2, result block at 100.
        KernelInstr k = gemv(m, 3, slots(0), inputs(0));
        b.kernel(InstrKind::Gemv, k, 100);
        IrProgram ir = lower_to_ir(b.t);
        if (m == 7) {
            ASSERT_EQ(ir.nodes.size(), 7u);
            for (std::uint32_t i = 0; i < 7; ++i) {
                const IrNode& node = ir.nodes[i];
                EXPECT_EQ(node.kind, IrKind::Dot);
                EXPECT_EQ(node.dest, 100 + i);
                // Row i of A is three consecutive slots starting at 3i; for example, i = 2 reads
                // slots 6, 7 and 8.
                EXPECT_EQ(words(ir, node.list0), (std::vector<Operand>{3 * i, 3 * i + 1, 3 * i + 2}));
                EXPECT_EQ(words(ir, node.list1), (std::vector<Operand>{in(0), in(1), in(2)}));
            }
            EXPECT_TRUE(ir.kernels.empty());
        } else {
            ASSERT_EQ(ir.nodes.size(), 1u);
            EXPECT_EQ(ir.nodes[0].kind, IrKind::Kernel);
            ASSERT_EQ(ir.kernels.size(), 1u);
            EXPECT_EQ(ir.kernels[0].kind, KernelKind::Gemv);
            EXPECT_EQ(ir.kernels[0].m, 8u);
            EXPECT_FALSE(ir.kernels[0].has_roles);
            EXPECT_FALSE(ir.kernels[0].source);
            // A kernel's whole output block is written, its whole A block read.
            EXPECT_EQ(next_write(ir, 107, kNoNode - 1), kNoNode);
            // With m = 8 the output block is 100..107, A spans 8 x 3 = 24 slots (0..23) and x
            // spans inputs 0..2, so each check targets the far end of its block.
            EXPECT_EQ(ir.writes.of(107).size(), 1u);
            EXPECT_EQ(ir.uses.of(23).size(), 1u);
            EXPECT_EQ(ir.input_uses.of(2).size(), 1u);
        }
    }
}

// 3 x 4 product with k = 2: twelve Dot nodes in row-major element order,
// then one scalar node per role that is not "keep", in element order.
TEST(JitIr, SmallGemmExpandsWithRoles) {
    TapeBuilder b;
    // The output block base; the twelve product elements land in slots 50..61.
    const std::uint32_t d = 50;
    // Roles: e0 "+" source, e2 "-" element 5, e3 "neg", e4 "+" element 0, e11 "-" source.
    std::vector<std::uint32_t> codes(12, role_code(Role::Keep));
    codes[0] = role_code(Role::Add);
    codes[2] = role_code(Role::Sub, 5);
    codes[3] = role_code(Role::Neg);
    codes[4] = role_code(Role::Add, 0);
    codes[11] = role_code(Role::Sub);
    std::uint32_t roles = b.pool(codes);
    std::uint32_t a_list = b.pool({in(0), in(1), 7, 8, in(2), 9});  // A as a List block
    KernelInstr k = gemm(3, 2, 4, listed(a_list), slots(10), Accumulator{2, 30, roles});  // Bt slots 10..17, source 30..41
    b.kernel(InstrKind::Gemm, k, d);
    IrProgram ir = lower_to_ir(b.t);
    // Twelve Dot nodes, one per element, plus five role nodes for elements 0, 2, 3, 4 and 11, the
    // only codes that are not Keep.
    ASSERT_EQ(ir.nodes.size(), 12u + 5u);
    const std::vector<std::vector<Operand>> a_rows = {{in(0), in(1)}, {7, 8}, {in(2), 9}};
    for (std::uint32_t i = 0; i < 3; ++i)
        for (std::uint32_t j = 0; j < 4; ++j) {
            const IrNode& node = ir.nodes[i * 4 + j];
            ASSERT_EQ(node.kind, IrKind::Dot);
            EXPECT_EQ(node.dest, d + i * 4 + j);
            EXPECT_EQ(words(ir, node.list0), a_rows[i]);
            // Bt is laid out one row per output column; for example, j = 3 reads slots 16 and 17.
            EXPECT_EQ(words(ir, node.list1), (std::vector<Operand>{10 + 2 * j, 11 + 2 * j}));
        }
    struct Role {
        IrKind kind;
        std::uint32_t dest;
        Operand a, b;
    };
    // Source element e sits at slot 30 + e, so element 11 reads slot 41; an indexed role reads
    // output element d + index instead, so Sub with index 5 reads slot 55.
    const Role expect[] = {
        {IrKind::Add, d + 0, 30, d + 0},      // source element 0 + out
        {IrKind::Sub, d + 2, d + 5, d + 2},   // element 5 - out
        {IrKind::Neg, d + 3, d + 3, 0},       // -out
        {IrKind::Add, d + 4, d + 0, d + 4},   // element 0 (already with its role) + out
        {IrKind::Sub, d + 11, 41, d + 11},    // source element 11 - out
    };
    for (std::size_t r = 0; r < 5; ++r) {
        const IrNode& node = ir.nodes[12 + r];
        EXPECT_EQ(node.kind, expect[r].kind) << r;
        EXPECT_EQ(node.dest, expect[r].dest) << r;
        EXPECT_EQ(node.a, expect[r].a) << r;
        // Neg has a single operand, so b carries no meaning and is not compared.
        if (node.kind != IrKind::Neg) {
            EXPECT_EQ(node.b, expect[r].b) << r;
        }
    }
}

// A small product whose List operands name slots of its own output block
// stays a kernel: the kernel gathers them before writing, Dot nodes would
// read slots that earlier elements already overwrote.
TEST(JitIr, SmallProductReadingItsOwnOutputStaysAKernel) {
    // a, x and source are the List operands; expands says whether lowering turns the product into
    // Dot nodes rather than keeping a kernel.
    struct Row {
        const char* name;
        std::vector<Operand> a, x, source;
        bool expands;
    };
    // A 2 x 2 Gemv writing at slot 2 owns output slots 2..3; the last row uses slots 4 and 1,
    // which lie just outside the block on either side and so must not count as overlap.
    const Row rows[] = {
        {"no overlap", {in(0), in(1), 7, 8}, {in(2), 9}, {}, true},
        {"A names an output slot", {in(0), in(1), 2, 8}, {in(2), 9}, {}, false},
        {"x names an output slot", {in(0), in(1), 7, 8}, {in(2), 3}, {}, false},
        {"source names an output slot", {in(0), in(1), 7, 8}, {in(2), 9}, {7, 3}, false},
        {"slot just past the block", {in(0), in(1), 4, 8}, {in(2), 9}, {4, 1}, true},
    };
    for (const Row& r : rows) {
        TapeBuilder b;
        Accumulator acc;
        // A source is attached only when the row gives one, always with an Add role per element;
        // otherwise the default Accumulator is used.
        if (!r.source.empty()) acc = Accumulator{1, b.pool(r.source), b.pool({role_code(Role::Add), role_code(Role::Add)})};
        b.kernel(InstrKind::Gemv, gemv(2, 2, listed(b.pool(r.a)), listed(b.pool(r.x)), acc), 2);
        // Ten slots keeps every listed slot (up to 9) within range, so only overlap decides the
        // outcome.
        b.t.n_slots = 10;
        IrProgram ir = lower_to_ir(b.t);
        EXPECT_EQ(ir.kernels.empty(), r.expands) << r.name;
        // The standalone predicate must agree with the choice that lowering makes.
        EXPECT_EQ(product_lists_meet_output(b.t, b.t.instrs[0], 2), !r.expands) << r.name;
    }
}

TEST(JitIr, RolesWithoutSourceUseTheElementItself) {
    TapeBuilder b;
    std::uint32_t roles = b.pool({role_code(Role::Add), role_code(Role::Sub)});
    // With kAccNoSource each role reads the element it updates, so element 0 becomes out0 + out0
    // and element 1 becomes out1 - out1, both at output slots 0..1.
    b.kernel(InstrKind::Gemv, gemv(2, 1, inputs(0), inputs(2), Accumulator{kAccNoSource, 0, roles}), 0);
    IrProgram ir = lower_to_ir(b.t);
    ASSERT_EQ(ir.nodes.size(), 4u);
    EXPECT_EQ(ir.nodes[2].kind, IrKind::Add);
    EXPECT_EQ(ir.nodes[2].a, 0u);
    EXPECT_EQ(ir.nodes[2].b, 0u);
    EXPECT_EQ(ir.nodes[3].kind, IrKind::Sub);
    EXPECT_EQ(ir.nodes[3].a, 1u);
    EXPECT_EQ(ir.nodes[3].b, 1u);
}

TEST(JitIr, InputWidthGatherAndScratch) {
    {
        // Reads input 5 although the program declares 3 inputs.
        TapeBuilder b;
        b.t.n_inputs = 3;
        b.op(InstrKind::Add, 0, in(0), in(5));
        b.outputs({0});
        // The width is one past the highest input index read (in(5) gives 6), regardless of the
        // declared n_inputs.
        EXPECT_EQ(lower_to_ir(b.t).input_width, 6u);
    }
    {
        // Input blocks reaching input 17; then also an output naming input 30.
        TapeBuilder b;
        // A covers inputs 0..15 and x covers inputs 16..17, giving a width of 18; the in(12)
        // output lies inside that range.
        b.kernel(InstrKind::Gemv, gemv(8, 2, inputs(0), inputs(16)), 0);
        b.outputs({0, in(12)});
        IrProgram ir = lower_to_ir(b.t);
        EXPECT_EQ(ir.input_width, 18u);
        b.outputs({in(30)});
        EXPECT_EQ(lower_to_ir(b.t).input_width, 31u);
        // These checks use ir from the earlier lowering; this tape has no Min list, List block or
        // Solve.
        EXPECT_EQ(ir.gather, 0u);
        EXPECT_EQ(ir.scratch, 0u);
    }
    {
        TapeBuilder b;
        b.constant(1.0, 0);
        b.outputs({0});
        // A constant-only tape reads no inputs, so its width is zero.
        EXPECT_EQ(lower_to_ir(b.t).input_width, 0u);
    }
    {
        // Min lists and List blocks gather; a Solve needs its workspace.
        TapeBuilder b;
        std::vector<Operand> xs(20, in(0));
        b.reduce(ReduceOp::Min, 0, xs);
        // The 40-operand Sum list does not raise gather to 40, and the 4-operand List block of the
        // Solve does not add to it, so gather comes out as 20, from the Min list.
        b.reduce(ReduceOp::Sum, 1, std::vector<Operand>(40, in(0)));
        std::uint32_t a = b.pool({in(0), in(1), in(2), in(3)});
        b.kernel(InstrKind::Solve, solve(2, 1, 1, listed(a), inputs(4)), 2);
        IrProgram ir = lower_to_ir(b.t);
        EXPECT_EQ(ir.gather, 20u);
        EXPECT_EQ(ir.scratch, 2u * 3u);
        // The work length sums the 4 slots, the 20 gather values and the 6 scratch values the
        // Solve needs, for a total of 30.
        EXPECT_EQ(ir.work_len(), 4u + 20u + 6u);
    }
}

TEST(JitIr, NextUseByBinarySearch) {
    TapeBuilder b;
    b.constant(2.0, 0);
    // The constant is node 0, Mul i is node i and the final Add is node 21, so node numbers match
    // i directly.
    for (std::uint32_t i = 1; i <= 20; ++i) {
        bool reads = i == 3 || i == 9 || i == 20;
        // Node 9 reads slot 0 twice; it is listed once.
        b.op(InstrKind::Mul, i, reads ? 0 : in(0), i == 9 ? 0 : in(1));
    }
    b.op(InstrKind::Add, 0, in(0), in(1));  // node 21 writes slot 0 again
    IrProgram ir = lower_to_ir(b.t);
    EXPECT_EQ(std::vector<std::uint32_t>(ir.uses.of(0).begin(), ir.uses.of(0).end()),
              (std::vector<std::uint32_t>{3, 9, 20}));
    struct Row {
        std::uint32_t after, expect;
    };
    // next_use returns the first listed use strictly after `after`; for example, after 8 it yields
    // 9, and after 20, or after kNoNode, no use remains.
    for (Row r : {Row{0, 3}, Row{3, 9}, Row{8, 9}, Row{9, 20}, Row{20, kNoNode}, Row{kNoNode, kNoNode}})
        EXPECT_EQ(next_use(ir, 0, r.after), r.expect) << "after " << r.after;
    // The constant at node 0 is not strictly after 0, so the next write is node 21.
    EXPECT_EQ(next_write(ir, 0, 0), 21u);
    EXPECT_EQ(next_write(ir, 0, 21), kNoNode);
    // Every Mul except node 9 reads input 1, so the next read after node 9 is node 10.
    EXPECT_EQ(next_input_use(ir, 1, 9), 10u);
    EXPECT_EQ(next_input_use(ir, 7, 0), kNoNode);  // past the input width
}

TEST(JitIr, HostCallClassification) {
    auto unary = [](UnaryOp op) {
        IrNode n;
        n.kind = IrKind::Unary;
        n.op = static_cast<std::uint8_t>(op);
        return host_call(n);
    };
    // Per the catalogue row: operations with a host function of their own
    // each call theirs (distinct, in catalogue order before Unary), the rest
    // (inline candidates included, for targets that do not inline them) the
    // shared one.
    int next_own = 0;
    // Own host functions are numbered from 0 in catalogue order, so the counter predicts each one
    // and ends exactly at Unary.
    for (const OpInfo& row : kUnaryTable) {
        SCOPED_TRACE(row.text);
        const auto op = static_cast<UnaryOp>(row.code);
        if (row.native == Native::Own) {
            EXPECT_EQ(unary(op), static_cast<HostFn>(next_own++));
            EXPECT_EQ(own_host(op), unary(op));
        } else {
            EXPECT_EQ(unary(op), HostFn::Unary);
        }
    }
    EXPECT_EQ(static_cast<HostFn>(next_own), HostFn::Unary);
    EXPECT_EQ(unary(UnaryOp::Exp), HostFn::Exp);

    IrNode n;
    n.kind = IrKind::Powi;
    // Exponents 2 and -1 need no host call; every other exponent tried, including 0 and 1, calls
    // Powi.
    for (std::int32_t e : {2, -1}) {
        n.n = e;
        EXPECT_FALSE(host_call(n)) << e;
    }
    for (std::int32_t e : {3, 0, 1, -2}) {
        n.n = e;
        EXPECT_EQ(host_call(n), HostFn::Powi) << e;
    }
    n.kind = IrKind::Reduce;
    // Only Min and Max reductions call the shared Reduce host function; Sum and Product are
    // handled without a call.
    for (ReduceOp op : {ReduceOp::Sum, ReduceOp::Product, ReduceOp::Min, ReduceOp::Max}) {
        n.op = static_cast<std::uint8_t>(op);
        bool minmax = op == ReduceOp::Min || op == ReduceOp::Max;
        EXPECT_EQ(host_call(n), minmax ? std::optional<HostFn>(HostFn::Reduce) : std::nullopt) << int(op);
    }
    n.kind = IrKind::Binary;
    EXPECT_EQ(host_call(n), HostFn::Binary);
    n.kind = IrKind::Kernel;
    EXPECT_EQ(host_call(n), HostFn::Kernel);
    // None of these kinds produces a host call.
    for (IrKind kind : {IrKind::Const, IrKind::Add, IrKind::MulAdd, IrKind::Neg, IrKind::Cmp, IrKind::Select,
                        IrKind::Dot}) {
        n.kind = kind;
        EXPECT_FALSE(host_call(n)) << int(kind);
    }
}

// The AArch64 inline policy: only catalogue inline candidates among the
// unary operations, and Min or Max lists of 1 to 16 operands.
TEST(JitTarget, AArch64InlinePolicy) {
    const Target& t = target_named("aarch64");
    // The name lookup must return the same Target object, not a copy of it.
    EXPECT_EQ(&t, &kAArch64Target);
    IrNode n;
    n.kind = IrKind::Unary;
    int inlined = 0;
    for (const OpInfo& row : kUnaryTable) {
        SCOPED_TRACE(row.text);
        n.op = row.code;
        // Every unary the target inlines must be an Inline candidate in the catalogue, and exactly
        // six are inlined; every other unary emits a call.
        if (t.inlines(n)) {
            ++inlined;
            EXPECT_EQ(row.native, Native::Inline);
        }
        EXPECT_EQ(emits_call(t, n), !t.inlines(n));
    }
    EXPECT_EQ(inlined, 6);
    n.kind = IrKind::Reduce;
    for (ReduceOp op : {ReduceOp::Min, ReduceOp::Max}) {
        n.op = static_cast<std::uint8_t>(op);
        // Lengths 1 and 16 are inlined, while 0 and 17 fall back to a call.
        for (std::uint32_t len : {0u, 1u, 16u, 17u}) {
            n.list0.len = len;
            EXPECT_EQ(emits_call(t, n), len == 0 || len > 16) << len;
        }
    }
    n.op = static_cast<std::uint8_t>(ReduceOp::Sum);
    EXPECT_FALSE(emits_call(t, n));
    n.kind = IrKind::Kernel;
    EXPECT_TRUE(emits_call(t, n));
    EXPECT_EQ(t.code_align, 16u);
}

// Each row builds a tape whose lowering must throw an InternalError carrying exactly the given
// message.
TEST(JitIr, MalformedTapesStop) {
    struct Row {
        const char* name;
        std::function<void(TapeBuilder&)> build;
        std::string message;
    };
    const Row rows[] = {
        {"output block past the slots",
         [](TapeBuilder& b) {
             b.kernel(InstrKind::Gemv, gemv(8, 1, inputs(0), inputs(8)), 0);
             // The output block 0..7 needs eight slots, but only seven are declared.
             b.t.n_slots = 7;
         },
         "kernel output block past the work array"},
        {"A overlaps the output",
         [](TapeBuilder& b) {
             b.constant(1.0, 20);
             // A occupies slots 4..19 (8 x 2), which overlaps the output block 10..17.
             b.kernel(InstrKind::Gemv, gemv(8, 2, slots(4), inputs(0)), 10);
         },
         "kernel reads its own output block"},
        {"small product overlaps too",
         [](TapeBuilder& b) { b.kernel(InstrKind::Gemm, gemm(2, 1, 2, slots(3), inputs(0)), 2); },
         "kernel reads its own output block"},
        {"source overlaps the output",
         [](TapeBuilder& b) {
             std::uint32_t r = b.pool(std::vector<std::uint32_t>(8, role_code(Role::Add)));
             // The source starts at slot 7, the last element of the output block 0..7.
             b.kernel(InstrKind::Gemv, gemv(8, 1, inputs(0), inputs(8), Accumulator{2, 7, r}), 0);
             b.t.n_slots = 20;
         },
         "kernel reads its own output block"},
    };
    for (const Row& r : rows) {
        TapeBuilder b;
        r.build(b);
        EXPECT_EQ(failure_of([&] { lower_to_ir(b.t); }), r.message) << r.name;
    }
    // Operand lists past the pool stop with a range error.
    TapeBuilder b;
    b.reduce(ReduceOp::Sum, 0, {in(0), in(1)});
    // Dropping the last pool word leaves the Sum's operand list reaching one word past the pool.
    b.t.pool.pop_back();
    EXPECT_NE(failure_of([&] { lower_to_ir(b.t); }).find("out of range"), std::string::npos);

    TapeBuilder s;
    s.kernel(InstrKind::Solve, solve(1, 1, 1, inputs(0), inputs(1)), 0);
    IrProgram ir;
    // expand_product accepts only Gemv and Gemm; a Solve instruction throws.
    EXPECT_EQ(failure_of([&] { expand_product(s.t, s.t.instrs[0], 0, ir); }), "a solve is no product");
}
