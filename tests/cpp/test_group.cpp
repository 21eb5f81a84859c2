// Kernel grouping, step by step: each step of group.hpp against a table of
// small programs, its result written as text over the programs' outputs
// (o<i> is the node of output i).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "tape/group.hpp"
#include "tape/lowered.hpp"

using namespace vantu;

namespace {

// One graph under test: its inputs in creation order, and the nodes chosen as outputs, whose index
// in `outputs` is the i of the o<i> names in the expected texts.
struct Program {
    Graph g;
    std::vector<NodeId> x;
    std::vector<NodeId> outputs;

    // Creates inputs named x0, x1, ... in order; run always asks for eight, so the builders may
    // use indices 0 to 7.
    explicit Program(int inputs) {
        for (int i = 0; i < inputs; ++i) x.push_back(g.input("x" + std::to_string(i)));
    }
    // Returns the chosen inputs in the order given, and that order is kept: {7, 6} and {6, 7} are
    // different operand lists, which the Columns table relies on.
    std::vector<NodeId> xs(std::initializer_list<int> idx) const {
        std::vector<NodeId> v;
        for (int i : idx) v.push_back(x[i]);
        return v;
    }
    // Adds a Dot node of `row` against `col` to the graph and returns it without making it an
    // output.
    NodeId dot(std::vector<NodeId> row, std::vector<NodeId> col) { return g.dot(row, col); }
    // Appends rather than replaces, so repeated calls number outputs on from the last one; the
    // results of one solve call take consecutive o numbers.
    void out(std::vector<NodeId> nodes) { outputs.insert(outputs.end(), nodes.begin(), nodes.end()); }
};

// One table entry: the name shown on failure, the builder that fills a fresh Program, and the
// exact text the step must produce.
struct Row {
    const char* name;
    std::function<void(Program&)> build;
    const char* want;
};

// Runs analysis on a built program and hands the grouping input to `step`,
// which returns the text to compare.
std::string run(const Row& row, const std::function<std::string(const GroupInput&, const Program&)>& step) {
    Program p(8);
    row.build(p);
    // Position list 0, 1, ..., one per input in creation order, handed to analyze with the
    // outputs.
    std::vector<std::uint32_t> positions;
    for (std::uint32_t i = 0; i < p.g.n_inputs(); ++i) positions.push_back(i);
    Analysis an = analyze(p.g, p.outputs, positions);
    std::string text = step(GroupInput{an, p.g}, p);
    // The scratch maps are moved out of `an` only after `step` has built its text, since the
    // GroupInput given to `step` was made from `an`.
    give_back_scratch_maps(std::move(an.maps));
    return text;
}

// "o<i>" for the output at position `pos`, "p<pos>" for any other position.
std::string name_of(const GroupInput& in, const Program& p, std::uint32_t pos) {
    // Linear scan in which the first output whose position is `pos` names it, so an output listed
    // twice is named by its first index.
    for (std::size_t i = 0; i < p.outputs.size(); ++i)
        if (in.pos(p.outputs[i]).v == pos) return "o" + std::to_string(i);
    return "p" + std::to_string(pos);
}

void check_rows(std::span<const Row> rows, const std::function<std::string(const GroupInput&, const Program&)>& step) {
    for (const Row& r : rows) {
        // SCOPED_TRACE adds the row name to every failure in this iteration, so a mismatch names
        // the program.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(run(r, step), r.want);
    }
}

// Three rows against one column, a fourth against another.
void rows_and_columns(Program& p) {
    // Outputs 0 to 2 share the column x6, x7. Output 3 reads x7, x6, which is a separate column by
    // operand order, giving the expected uses 3 and 1.
    const std::vector<NodeId> col = p.xs({6, 7});
    p.out({p.dot(p.xs({0, 1}), col), p.dot(p.xs({2, 3}), col), p.dot(p.xs({4, 5}), col), p.dot(p.xs({0, 1}), p.xs({7, 6}))});
}

// Two rows against two columns: every row set shared by both columns.
void two_by_two(Program& p) {
    // r0 has the higher input numbers but is used first, so the RowGroups table can show content
    // order differing from position order: o1 gets offset 0 and o0 offset 2.
    const std::vector<NodeId> r0 = p.xs({2, 3}), r1 = p.xs({0, 1}), c0 = p.xs({4, 5}), c1 = p.xs({6, 7});
    p.out({p.dot(r0, c0), p.dot(r1, c0), p.dot(r0, c1), p.dot(r1, c1)});
}

// A Dot reading another Dot of the same column.
void chained(Program& p) {
    const std::vector<NodeId> col = p.xs({6, 7});
    NodeId d0 = p.dot(p.xs({0, 1}), col);
    NodeId d1 = p.dot(p.xs({2, 3}), col);
    // The third Dot takes d0 as an operand and shares d0's column, so it sits one level above d0
    // and d1 (level 2 in the Levels table) and gets its own seed.
    p.out({d0, d1, p.dot({d0, p.x[1]}, col)});
}

}  // namespace

TEST(Grouping, Columns) {
    const Row rows[] = {
        {"one column shared, one of its own", rows_and_columns, "o0:c0 o1:c0 o2:c0 o3:c1 | uses 3 1"},
        {"columns numbered by first appearance", two_by_two, "o0:c0 o1:c0 o2:c1 o3:c1 | uses 2 2"},
    };
    check_rows(rows, [](const GroupInput& in, const Program& p) {
        // column_of is indexed by position, so each output is looked up through in.pos; ids follow
        // first appearance, as the two_by_two row checks.
        const Columns c = find_columns(in);
        std::string s;
        for (std::size_t i = 0; i < p.outputs.size(); ++i)
            s += (i ? " o" : "o") + std::to_string(i) + ":c" + std::to_string(c.column_of[in.pos(p.outputs[i])].v);
        s += " | uses";
        // One use count per column id, printed in id order.
        for (std::uint32_t u : c.uses.items) s += ' ' + std::to_string(u);
        return s;
    });
}

TEST(Grouping, Levels) {
    const Row rows[] = {
        {"a column of its own is no candidate", rows_and_columns, "o0:1* o1:1* o2:1* o3:0"},
        {"a candidate reading a candidate is one level up", chained, "o0:1* o1:1* o2:2*"},
        {"no shared column: nothing to group",
         [](Program& p) { p.out({p.dot(p.xs({0, 1}), p.xs({2, 3}))}); }, "none"},
    };
    check_rows(rows, [](const GroupInput& in, const Program& p) {
        // assign_levels is given the columns found for the same input, so the steps run in order
        // here as in the helpers below.
        const Levels lv = assign_levels(in, find_columns(in));
        // The no-shared-column row leaves `any` false and checks only the text "none"; levels are
        // not printed then.
        if (!lv.any) return std::string("none");
        std::string s;
        for (std::size_t i = 0; i < p.outputs.size(); ++i) {
            const Pos q = in.pos(p.outputs[i]);
            // A * marks a candidate. In rows_and_columns, o3's column is used once, so o3 shows
            // level 0 without a mark.
            s += (i ? " o" : "o") + std::to_string(i) + ':' + std::to_string(lv.level[q]) + (lv.candidate[q] ? "*" : "");
        }
        return s;
    });
}

namespace {

// Steps 1 to 3 run in order, each fed the previous results; each seed prints as solve[...] or
// rows[...] with its members in chain order.
std::string seeds_text(const GroupInput& in, const Program& p) {
    const Columns c = find_columns(in);
    const Levels lv = assign_levels(in, c);
    const Seeds seeds = seed_groups(in, c, lv);
    std::string s;
    for (SeedId id{0}; id.v < seeds.members.n_chains(); ++id.v) {
        s += (id.v ? " " : "") + std::string(seeds.is_solve[id] ? "solve[" : "rows[");
        // Walks the seed's chain from its head until after() returns an invalid position; the
        // first member gets no leading space.
        for (Pos q = seeds.members.head[id]; q.valid(); q = seeds.members.after(q))
            s += (q == seeds.members.head[id] ? "" : " ") + name_of(in, p, q.v);
        s += ']';
    }
    return s;
}

// The groups as "<kind> <dims> [member@offset ...]".
std::string groups_text(const GroupInput& in, const Program& p, const Grouping& gr) {
    std::string s;
    for (const Group& g : gr.groups) {
        if (!s.empty()) s += " | ";
        const KernelShape& k = g.shape;
        // Fields print as m,k,n,batch, and the kind is turned into its instruction name through
        // instr_kind.
        s += std::string(instr_name(instr_kind(k.kind))) + ' ' + std::to_string(k.m) + ',' + std::to_string(k.k) + ',' +
             std::to_string(k.n) + ',' + std::to_string(k.batch) + " [";
        for (std::uint32_t i = 0; i < g.member_count; ++i) {
            // Each group owns the slice [member_start, member_start + member_count) of gr.members,
            // which holds positions; member_offset is indexed by position, not by slice index.
            const std::uint32_t q = gr.members[g.member_start + i];
            s += (i ? " " : "") + name_of(in, p, q) + '@' + std::to_string(gr.member_offset[q]);
        }
        s += ']';
    }
    return s;
}

// Steps 1 to 3, then only group_rows (rows) or only group_solves.
std::string last_step_text(const GroupInput& in, const Program& p, bool rows) {
    const Columns c = find_columns(in);
    const Levels lv = assign_levels(in, c);
    const Seeds seeds = seed_groups(in, c, lv);
    Grouping gr;
    // Both tables are sized to every position before the step fills them by position; kNoId marks
    // positions placed in no group.
    gr.group_of.assign(in.n(), kNoId);
    gr.member_offset.assign(in.n(), 0);
    if (rows)
        group_rows(in, c, lv, seeds, gr);
    else
        group_solves(in, lv, seeds, gr);
    return groups_text(in, p, gr);
}

}  // namespace

TEST(Grouping, Seeds) {
    const Row rows[] = {
        {"rows by level and column", chained, "rows[o0 o1] rows[o2]"},
        {"one seed per column", two_by_two, "rows[o0 o1] rows[o2 o3]"},
        {"one seed per system",
         [](Program& p) {
             // Both systems use the matrix x0 to x3 with different right-hand sides, and each adds
             // two outputs, so the expected text has two seeds of two.
             p.out(p.g.solve(p.xs({0, 1, 2, 3}), p.xs({4, 5})));
             p.out(p.g.solve(p.xs({0, 1, 2, 3}), p.xs({6, 7})));
         },
         "solve[o0 o1] solve[o2 o3]"},
    };
    check_rows(rows, seeds_text);
}

// In the chained row only o0 and o1 appear, because o2 is alone at its level and is left out of
// every group.
TEST(Grouping, RowGroups) {
    const Row rows[] = {
        {"rows of one column form a Gemv in position order", rows_and_columns, "Gemv 3,0,2,0 [o0@0 o1@1 o2@2]"},
        {"two columns over one row set form a Gemm, rows in content order", two_by_two,
         "Gemm 2,2,2,0 [o0@2 o1@0 o2@3 o3@1]"},
        {"a single row per level stays a Dot", chained, "Gemv 2,0,2,0 [o0@0 o1@1]"},
    };
    check_rows(rows, [](const GroupInput& in, const Program& p) { return last_step_text(in, p, true); });
}

TEST(Grouping, SolveGroups) {
    // Builds a program with one solve per (matrix inputs, right-hand-side inputs) pair, in list
    // order, each adding its two outputs.
    auto systems = [](std::vector<std::pair<std::vector<int>, std::vector<int>>> list) {
        return [list](Program& p) {
            for (const auto& [a, b] : list) {
                std::vector<NodeId> m, r;
                for (int i : a) m.push_back(p.x[i]);
                for (int i : b) r.push_back(p.x[i]);
                p.out(p.g.solve(m, r));
            }
        };
    };
    // Against one system, sharing the matrix raises the second shape field from 1 to 2 and keeps
    // batch 1, while a second matrix of the same shape keeps 1 and raises batch to 2. The
    // ten-system row has five right-hand sides on each of two matrices and expects two groups with
    // batch 1 rather than one batched group.
    const Row rows[] = {
        {"one system", systems({{{0, 1, 2, 3}, {4, 5}}}), "Solve 0,1,2,1 [o0@0 o1@1]"},
        {"systems over one matrix share it", systems({{{0, 1, 2, 3}, {4, 5}}, {{0, 1, 2, 3}, {6, 7}}}),
         "Solve 0,2,2,1 [o0@0 o1@1 o2@2 o3@3]"},
        {"systems of one shape are batched", systems({{{0, 1, 2, 3}, {4, 5}}, {{3, 2, 1, 0}, {6, 7}}}),
         "Solve 0,1,2,2 [o0@0 o1@1 o2@2 o3@3]"},
        {"more right-hand sides than the lane solver takes stay alone",
         systems({{{0, 1, 2, 3}, {4, 5}}, {{0, 1, 2, 3}, {5, 4}}, {{0, 1, 2, 3}, {6, 7}}, {{0, 1, 2, 3}, {7, 6}},
                  {{0, 1, 2, 3}, {4, 6}}, {{3, 2, 1, 0}, {4, 5}}, {{3, 2, 1, 0}, {5, 4}}, {{3, 2, 1, 0}, {6, 7}},
                  {{3, 2, 1, 0}, {7, 6}}, {{3, 2, 1, 0}, {4, 6}}}),
         "Solve 0,5,2,1 [o0@0 o1@1 o2@2 o3@3 o4@4 o5@5 o6@6 o7@7 o8@8 o9@9] | "
         "Solve 0,5,2,1 [o10@0 o11@1 o12@2 o13@3 o14@4 o15@5 o16@6 o17@7 o18@8 o19@9]"},
    };
    check_rows(rows, [](const GroupInput& in, const Program& p) { return last_step_text(in, p, false); });
}
