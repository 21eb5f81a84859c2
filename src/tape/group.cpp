// Kernel grouping (group.hpp): five steps, each stating what it guarantees.
#include "tape/group.hpp"

#include <algorithm>
#include <cmath>

#include "graph/error.hpp"
#include "graph/intern.hpp"

namespace vantu {

namespace {

std::uint64_t seq_hash(std::span<const std::uint32_t> s, std::uint64_t seed) {
    std::uint64_t h = table_mix(seed ^ (s.size() * 0x9e3779b97f4a7c15ull));
    for (std::uint32_t x : s) h = table_mix(h ^ x);
    return h;
}

bool seq_equal(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Element by element, then the shorter first.
bool seq_less(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The keys of the exact-match tables, each packed into 64 bits.
// A row seed: the dependency level and the column.
std::uint64_t row_seed_key(std::uint32_t level, ColumnId column) {
    return static_cast<std::uint64_t>(level) << 32 | column.v;
}
// A solve seed: the system's operand list (start, length).
std::uint64_t solve_seed_key(const Node& solve) { return static_cast<std::uint64_t>(solve.b) << 32 | solve.c; }
// A batch: level, unknowns (at most kLaneSolveMaxUnknowns) and right-hand
// sides (at most kLaneSolveMaxRhs).
std::uint64_t batch_key(std::uint32_t level, std::uint32_t unknowns, std::uint32_t rhs) {
    return static_cast<std::uint64_t>(level) << 32 | unknowns << 8 | rhs;
}

// The graph interns every operand list, so two lists of a Dot side hold
// equal content exactly when they are the same arena range: the range
// stands for the content at no cost per operand.
std::uint64_t range_key(ListRange r) { return static_cast<std::uint64_t>(r.start) << 32 | r.len; }

// The row of a Dot: its left factors.
ListRange row_range(const GroupInput& in, Pos p) {
    const Node& node = in.node_at(p);
    return ListRange{node.a, node.b};
}

// Opens a group at the current ends of the output tables.
Group open_group(const Grouping& out) {
    Group grp;
    grp.operand_start = static_cast<std::uint32_t>(out.operand_ranges.size());
    grp.dep_start = static_cast<std::uint32_t>(out.dep_ranges.size());
    grp.member_start = static_cast<std::uint32_t>(out.members.size());
    return grp;
}

void close_group(Group grp, Grouping& out) {
    grp.operand_count = static_cast<std::uint32_t>(out.operand_ranges.size()) - grp.operand_start;
    grp.dep_count = static_cast<std::uint32_t>(out.dep_ranges.size()) - grp.dep_start;
    grp.member_count = static_cast<std::uint32_t>(out.members.size()) - grp.member_start;
    out.groups.push_back(grp);
}

// Position p is a member of the group being built, at `offset`.
void add_member(Grouping& out, Pos p, std::uint32_t offset) {
    out.group_of[p.v] = static_cast<std::uint32_t>(out.groups.size());
    out.member_offset[p.v] = offset;
    out.members.push_back(p.v);
}

}  // namespace

std::uint32_t system_size(std::uint32_t len) {
    auto n = static_cast<std::uint32_t>(std::sqrt(static_cast<double>(len)));
    while (static_cast<std::uint64_t>(n) * n > len) --n;
    while (static_cast<std::uint64_t>(n + 1) * (n + 1) <= len) ++n;
    check(static_cast<std::uint64_t>(n) * n + n == len, "a Solve node's list is not a square system");
    return n;
}

Columns find_columns(const GroupInput& in) {
    Columns c;
    c.column_of = IdVec<Pos, ColumnId>(in.n(), ColumnId());
    U64Map table;
    for (Pos p{0}; p.v < in.n(); ++p.v) {
        const Node& node = in.node_at(p);
        if (node.kind != NodeKind::Dot) continue;
        if (node.b == 0) continue;
        const ListRange col{node.c, node.b};
        const std::uint64_t key = range_key(col);
        ColumnId id(table.find(key));
        if (!id.valid()) {
            id = c.ranges.push(col);
            c.uses.push(0);
            table.insert(key, id.v);
        }
        c.column_of[p] = id;
        ++c.uses[id];
    }
    return c;
}

Levels assign_levels(const GroupInput& in, const Columns& columns) {
    Levels lv;
    lv.candidate = IdVec<Pos, std::uint8_t>(in.n(), 0);
    Pos first;
    for (Pos p{0}; p.v < in.n(); ++p.v) {
        const NodeKind kind = in.node_at(p).kind;
        const ColumnId col = columns.column_of[p];
        if ((kind == NodeKind::Dot && col.valid() && columns.uses[col] >= 2) || kind == NodeKind::Solve) {
            lv.candidate[p] = 1;
            if (!first.valid()) first = p;
        }
    }
    if (!first.valid()) {
        lv.candidate = {};
        return lv;
    }
    lv.any = true;
    // Everything before the first candidate is on level 0.
    lv.level = IdVec<Pos, std::uint32_t>(in.n(), 0);
    // The highest level in an operand list, found once per list: lists are
    // interned and shared (the rows and columns of matrix products), and
    // the levels of a list's entries are final before its first user.
    U64Map list_level;
    auto highest = [&](std::uint32_t l, std::uint32_t start, std::uint32_t len) {
        const std::uint64_t key = range_key(ListRange{start, len});
        std::uint32_t known = list_level.find(key);
        if (known == kNoId) {
            known = 0;
            for (NodeId x : in.graph.list(start, len)) known = std::max(known, lv.level[in.pos(x)]);
            list_level.insert(key, known);
        }
        return std::max(l, known);
    };
    for (Pos p = first; p.v < in.n(); ++p.v) {
        std::uint32_t l = 0;
        const Node& node = in.node_at(p);
        switch (node.kind) {
            case NodeKind::Reduce: l = highest(l, node.a, node.b); break;
            case NodeKind::Dot: l = highest(highest(l, node.a, node.b), node.c, node.b); break;
            case NodeKind::Solve: l = highest(l, node.b, node.c); break;
            default:
                for (NodeId x : in.graph.operands(in.an.order[p.v])) l = std::max(l, lv.level[in.pos(x)]);
        }
        lv.level[p] = l + lv.candidate[p];
    }
    return lv;
}

Seeds seed_groups(const GroupInput& in, const Columns& columns, const Levels& levels) {
    Seeds s;
    U64Map row_table, solve_table;
    for (Pos p{0}; p.v < in.n(); ++p.v) {
        if (!levels.candidate[p]) continue;
        const Node& node = in.node_at(p);
        const bool solve = node.kind == NodeKind::Solve;
        const std::uint64_t key = solve ? solve_seed_key(node) : row_seed_key(levels.level[p], columns.column_of[p]);
        U64Map& table = solve ? solve_table : row_table;
        SeedId id(table.find(key));
        if (!id.valid()) {
            id = s.members.add_chain();
            s.is_solve.push(solve ? 1 : 0);
            s.column.push(solve ? ColumnId() : columns.column_of[p]);
            table.insert(key, id.v);
        }
        s.members.append(id, p);
    }
    return s;
}

void group_rows(const GroupInput& in, const Columns& columns, const Levels& levels, const Seeds& seeds,
                Grouping& out) {
    const auto n_seeds = static_cast<std::uint32_t>(seeds.members.n_chains());
    auto is_row_group = [&](SeedId s) { return !seeds.is_solve[s] && seeds.members.size[s] >= 2; };

    // Distinct row lists get a rank in sorted content order, so that a set
    // of rows is a sorted rank sequence and the Gemm row order is the rank
    // order.
    IdVec<Pos, RowId> row_of(in.n(), RowId());
    IdVec<RowId, ListRange> rows;
    {
        U64Map table;
        for (SeedId s{0}; s.v < n_seeds; ++s.v) {
            if (!is_row_group(s)) continue;
            for (Pos p = seeds.members.head[s]; p.valid(); p = seeds.members.after(p)) {
                const ListRange r = row_range(in, p);
                const std::uint64_t key = range_key(r);
                RowId id(table.find(key));
                if (!id.valid()) {
                    id = rows.push(r);
                    table.insert(key, id.v);
                }
                row_of[p] = id;
            }
        }
    }
    IdVec<RowId, std::uint32_t> rank(rows.size(), 0);
    {
        std::vector<RowId> by_content(rows.size());
        for (std::uint32_t i = 0; i < by_content.size(); ++i) by_content[i] = RowId(i);
        std::sort(by_content.begin(), by_content.end(),
                  [&](RowId a, RowId b) { return seq_less(in.list(rows[a]), in.list(rows[b])); });
        for (std::uint32_t r = 0; r < by_content.size(); ++r) rank[by_content[r]] = r;
    }
    // The sorted rank sequence of each row seed, and the classes of row
    // seeds with equal level and equal row sets, in seed order.
    IdVec<SeedId, std::uint32_t> rank_start(n_seeds, 0);
    std::vector<std::uint32_t> ranks;
    auto ranks_of = [&](SeedId s) {
        return std::span<const std::uint32_t>(ranks.data() + rank_start[s], seeds.members.size[s]);
    };
    auto level_of = [&](SeedId s) { return levels.level[seeds.first_member(s)]; };
    Chains<ClassId, SeedId> classes;
    {
        IdTable table;
        IdVec<ClassId, SeedId> class_rep;
        for (SeedId s{0}; s.v < n_seeds; ++s.v) {
            if (!is_row_group(s)) continue;
            rank_start[s] = static_cast<std::uint32_t>(ranks.size());
            for (Pos p = seeds.members.head[s]; p.valid(); p = seeds.members.after(p)) ranks.push_back(rank[row_of[p]]);
            std::sort(ranks.begin() + rank_start[s], ranks.end());
            const std::uint32_t lvl = level_of(s);
            const std::uint64_t h = seq_hash(ranks_of(s), lvl);
            ClassId c(table.find(h, [&](std::uint32_t q) {
                const SeedId rep = class_rep[ClassId(q)];
                return level_of(rep) == lvl && seq_equal(ranks_of(rep), ranks_of(s));
            }));
            if (!c.valid()) {
                c = classes.add_chain();
                class_rep.push(s);
                table.insert(h, c.v);
            }
            classes.append(c, s);
        }
    }
    for (ClassId c{0}; c.v < classes.n_chains(); ++c.v) {
        const SeedId s0 = classes.head[c];
        const std::uint32_t m = seeds.members.size[s0];
        const std::uint32_t k = row_range(in, seeds.first_member(s0)).len;
        Group grp = open_group(out);
        if (classes.size[c] >= 2) {
            // Gemm: rows in rank order, columns in seed order; the member at
            // row r and column j has offset r*n + j.
            grp.shape = KernelShape{KernelKind::Gemm, m, k, classes.size[c], 0};
            const std::span<const std::uint32_t> sorted = ranks_of(s0);
            auto row_index = [&](Pos p) {
                return static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), rank[row_of[p]]) -
                                                  sorted.begin());
            };
            std::vector<ListRange> row_by_rank(m);
            for (Pos p = seeds.members.head[s0]; p.valid(); p = seeds.members.after(p))
                row_by_rank[row_index(p)] = row_range(in, p);
            out.operand_ranges.insert(out.operand_ranges.end(), row_by_rank.begin(), row_by_rank.end());
            std::uint32_t j = 0;
            for (SeedId s = s0; s.valid(); s = classes.after(s), ++j) {
                const ListRange col = columns.ranges[seeds.column[s]];
                out.operand_ranges.push_back(col);
                bool first_member_seen = false;
                for (Pos p = seeds.members.head[s]; p.valid(); p = seeds.members.after(p)) {
                    // The rows are one set for every column: only the first
                    // column's members add rows to the dependencies.
                    if (j == 0) out.dep_ranges.push_back(row_range(in, p));
                    if (!first_member_seen) out.dep_ranges.push_back(col);
                    first_member_seen = true;
                    add_member(out, p, row_index(p) * grp.shape.n + j);
                }
            }
        } else {
            // Gemv: the seed's rows in position order against its column.
            grp.shape = KernelShape{KernelKind::Gemv, m, 0, k, 0};
            const ListRange col = columns.ranges[seeds.column[s0]];
            std::uint32_t i = 0;
            for (Pos p = seeds.members.head[s0]; p.valid(); p = seeds.members.after(p), ++i) {
                out.operand_ranges.push_back(row_range(in, p));
                out.dep_ranges.push_back(row_range(in, p));
                if (i == 0) out.dep_ranges.push_back(col);
                add_member(out, p, i);
            }
            out.operand_ranges.push_back(col);
        }
        close_group(grp, out);
    }
}

void group_solves(const GroupInput& in, const Levels& levels, const Seeds& seeds, Grouping& out) {
    const auto n_seeds = static_cast<std::uint32_t>(seeds.members.n_chains());
    IdVec<SeedId, std::uint32_t> unknowns(n_seeds, 0);
    IdVec<SeedId, ListRange> system(n_seeds, ListRange{});
    auto level_of = [&](SeedId s) { return levels.level[seeds.first_member(s)]; };
    auto matrix_of = [&](SeedId s) { return in.graph.list(system[s].start, unknowns[s] * unknowns[s]); };

    // Units: systems over one matrix on one level, in seed order.
    Chains<UnitId, SeedId> units;
    {
        IdTable table;
        IdVec<UnitId, SeedId> unit_rep;
        for (SeedId s{0}; s.v < n_seeds; ++s.v) {
            if (!seeds.is_solve[s]) continue;
            const Node& node = in.node_at(seeds.first_member(s));
            system[s] = ListRange{node.b, node.c};
            unknowns[s] = system_size(node.c);
            const std::uint32_t lvl = level_of(s);
            const std::uint64_t h = seq_hash(matrix_of(s), lvl);
            UnitId u(table.find(h, [&](std::uint32_t q) {
                const SeedId rep = unit_rep[UnitId(q)];
                return level_of(rep) == lvl && unknowns[rep] == unknowns[s] && seq_equal(matrix_of(rep), matrix_of(s));
            }));
            if (!u.valid()) {
                u = units.add_chain();
                unit_rep.push(s);
                table.insert(h, u.v);
            }
            units.append(u, s);
        }
    }
    // Batches: units within the lane solver's limits with one level, size
    // and right-hand side count; any other unit alone.
    Chains<BatchId, UnitId> batches;
    {
        U64Map table;
        for (UnitId u{0}; u.v < units.n_chains(); ++u.v) {
            const SeedId s0 = units.head[u];
            const std::uint32_t sn = unknowns[s0];
            const std::uint32_t k = units.size[u];
            BatchId b;
            if (sn <= kLaneSolveMaxUnknowns && k <= kLaneSolveMaxRhs) {
                const std::uint64_t key = batch_key(level_of(s0), sn, k);
                b = BatchId(table.find(key));
                if (!b.valid()) {
                    b = batches.add_chain();
                    table.insert(key, b.v);
                }
            } else {
                b = batches.add_chain();
            }
            batches.append(b, u);
        }
    }
    for (BatchId b{0}; b.v < batches.n_chains(); ++b.v) {
        const UnitId u0 = batches.head[b];
        const std::uint32_t sn = unknowns[units.head[u0]];
        Group grp = open_group(out);
        grp.shape = KernelShape{KernelKind::Solve, 0, units.size[u0], sn, batches.size[b]};
        for (UnitId u = u0; u.valid(); u = batches.after(u))
            out.operand_ranges.push_back(ListRange{system[units.head[u]].start, sn * sn});
        std::uint32_t q = 0;  // right-hand side number within the batch
        for (UnitId u = u0; u.valid(); u = batches.after(u)) {
            for (SeedId s = units.head[u]; s.valid(); s = units.after(s), ++q) {
                const ListRange sys = system[s];
                out.operand_ranges.push_back(ListRange{sys.start + sn * sn, sn});
                out.dep_ranges.push_back(sys);
                for (Pos p = seeds.members.head[s]; p.valid(); p = seeds.members.after(p)) {
                    const std::uint32_t component = in.node_at(p).a;
                    check(component < sn, "a Solve component past its system");
                    add_member(out, p, q * sn + component);
                }
            }
        }
        close_group(grp, out);
    }
}

Grouping form_groups(const Analysis& an, const Graph& graph) {
    const GroupInput in{an, graph};
    Grouping out;
    const Columns columns = find_columns(in);
    const Levels levels = assign_levels(in, columns);
    if (!levels.any) return out;  // nothing to group
    out.group_of.assign(in.n(), kNoId);
    out.member_offset.assign(in.n(), 0);
    const Seeds seeds = seed_groups(in, columns, levels);
    group_rows(in, columns, levels, seeds, out);
    group_solves(in, levels, seeds, out);
    return out;
}

}  // namespace vantu
