// Kernel grouping, the first part of lowering ("tape lower"): which
// reachable Dot and Solve nodes become one Gemv, Gemm or Solve element.
// Internal to src/tape/ and the compiler's tests.
//
// The steps run in this order, each on the results of the ones before:
//   find_columns    the columns (second halves of Dot lists) by content;
//   assign_levels   which nodes may group, and a dependency level for each;
//   seed_groups     initial groups: rows by (level, column), solve
//                   components by their system;
//   group_rows      row groups into Gemm or Gemv groups;
//   group_solves    systems into units sharing a matrix, units into batches.
// Every numbering is by first appearance in position order, never by hash
// table order, so the result is the same on every run and machine.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/graph.hpp"
#include "tape/lowered.hpp"

namespace vantu {

// An index of one kind: positions, columns, rows and groups cannot be
// mixed up without a compile error.
template <class Tag>
struct Idx {
    std::uint32_t v = kNoId;

    constexpr Idx() = default;
    constexpr explicit Idx(std::uint32_t x) : v(x) {}
    constexpr bool valid() const { return v != kNoId; }
    friend constexpr bool operator==(Idx, Idx) = default;
    friend constexpr auto operator<=>(Idx, Idx) = default;
};

using Pos = Idx<struct PosTag>;           // a position in Analysis::order
using ColumnId = Idx<struct ColumnTag>;   // a distinct column content
using SeedId = Idx<struct SeedTag>;       // an initial group
using RowId = Idx<struct RowTag>;         // a distinct row content
using ClassId = Idx<struct ClassTag>;     // row groups with one level and one row set
using UnitId = Idx<struct UnitTag>;       // systems over one matrix on one level
using BatchId = Idx<struct BatchTag>;     // units solved as one batch

// A vector indexed by one kind of index.
template <class Id, class T>
struct IdVec {
    std::vector<T> items;

    IdVec() = default;
    IdVec(std::size_t n, const T& fill) : items(n, fill) {}
    T& operator[](Id i) { return items[i.v]; }
    const T& operator[](Id i) const { return items[i.v]; }
    std::size_t size() const { return items.size(); }
    Id push(const T& t) {
        items.push_back(t);
        return Id(static_cast<std::uint32_t>(items.size() - 1));
    }
};

// Singly linked lists of items, one per chain, appended in order so that
// every chain keeps the order of its appends.
template <class ChainId, class ItemId>
struct Chains {
    IdVec<ChainId, ItemId> head, tail;
    IdVec<ChainId, std::uint32_t> size;
    std::vector<ItemId> next;  // by item index

    ChainId add_chain() {
        tail.push(ItemId());
        size.push(0);
        return head.push(ItemId());
    }
    void append(ChainId chain, ItemId item) {
        if (next.size() <= item.v) next.resize(item.v + 1, ItemId());
        next[item.v] = ItemId();
        if (!tail[chain].valid())
            head[chain] = item;
        else
            next[tail[chain].v] = item;
        tail[chain] = item;
        ++size[chain];
    }
    ItemId after(ItemId item) const { return next[item.v]; }
    std::size_t n_chains() const { return head.size(); }
};

// A range of the graph's operand-list arena.
struct ListRange {
    std::uint32_t start = 0;
    std::uint32_t len = 0;
};

// A group of nodes lowered into one kernel element.
struct Group {
    KernelShape shape;
    std::uint32_t operand_start = 0, operand_count = 0;  // ranges in `operand_ranges`, reading order
    std::uint32_t dep_start = 0, dep_count = 0;          // ranges in `dep_ranges`, dependency order
    std::uint32_t member_start = 0, member_count = 0;    // positions in `members`
};

// What grouping hands to the lowering walk. All per-position tables are
// empty when the program has nothing to group.
struct Grouping {
    std::vector<std::uint32_t> group_of;       // per position: its group, or kNoId
    std::vector<std::uint32_t> member_offset;  // per position: value offset in the group's result block
    std::vector<Group> groups;
    std::vector<ListRange> operand_ranges;
    std::vector<ListRange> dep_ranges;
    std::vector<std::uint32_t> members;  // positions
};

// The reachable nodes grouping reads: Analysis::order over the graph.
struct GroupInput {
    const Analysis& an;
    const Graph& graph;

    std::size_t n() const { return an.order.size(); }
    const Node& node_at(Pos p) const { return graph.node(an.order[p.v]); }
    Pos pos(NodeId id) const { return Pos(an.maps.position(id)); }
    std::span<const NodeId> list(ListRange r) const { return graph.list(r.start, r.len); }
};

// -- Step 1: columns -----------------------------------------------------------
// Guarantees: every Dot with a non-empty list has the id of its column (its
// right factors) by content, ids numbered by first appearance;
// `uses` counts the Dots per column.
struct Columns {
    IdVec<Pos, ColumnId> column_of;
    IdVec<ColumnId, ListRange> ranges;
    IdVec<ColumnId, std::uint32_t> uses;
};
Columns find_columns(const GroupInput& in);

// -- Step 2: candidates and levels ---------------------------------------------
// Guarantees: the candidates are the Dots whose column at least two Dots
// share, and every Solve; a position's level is the largest level of its
// operands plus one for a candidate, so two candidates on one dependency
// path never share a level. `any` is false when there is no candidate (the
// other fields are then empty).
struct Levels {
    bool any = false;
    IdVec<Pos, std::uint8_t> candidate;
    IdVec<Pos, std::uint32_t> level;
};
Levels assign_levels(const GroupInput& in, const Columns& columns);

// -- Step 3: initial groups ----------------------------------------------------
// Guarantees: candidate rows with one level and one column form one seed,
// Solve components of one system list one seed; seeds are numbered by their
// first member, members kept in position order.
struct Seeds {
    Chains<SeedId, Pos> members;
    IdVec<SeedId, std::uint8_t> is_solve;
    IdVec<SeedId, ColumnId> column;  // of a row seed

    Pos first_member(SeedId s) const { return members.head[s]; }
};
Seeds seed_groups(const GroupInput& in, const Columns& columns, const Levels& levels);

// -- Step 4: row groups --------------------------------------------------------
// Guarantees: row seeds of at least two rows with the same level and the
// same set of rows (by content) form one Gemm when there are at least two
// such seeds: rows in content order, columns in seed order, the member at
// row r and column j at offset r*n + j; any other seed of at least two rows
// is a Gemv with its rows in position order; a single row stays a Dot.
void group_rows(const GroupInput& in, const Columns& columns, const Levels& levels, const Seeds& seeds,
                Grouping& out);

// -- Step 5: solve groups ------------------------------------------------------
// Guarantees: solve seeds over equal matrices (by content) on one level form
// one unit, a system per right-hand side in seed order; units within the
// lane solver's limits (kLaneSolveMaxUnknowns unknowns, kLaneSolveMaxRhs
// right-hand sides) with one level, size and right-hand side count form one
// batch; every other unit is a batch of its own. Component c of right-hand
// side q sits at offset q*n + c.
void group_solves(const GroupInput& in, const Levels& levels, const Seeds& seeds, Grouping& out);

// All five steps.
Grouping form_groups(const Analysis& an, const Graph& graph);

// n with n*n + n == len, the size of a system whose list has len entries.
std::uint32_t system_size(std::uint32_t len);

}  // namespace vantu
