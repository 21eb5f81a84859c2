// The register allocator of native code, target-neutral. It keeps slot and
// input values of one segment in the registers of a described register
// file between nodes; the target says how values move between a register
// and memory (RegMoves) and emits everything else itself.
//
// Per node the target calls, in this order:
//   begin_node; use (each operand: a pinned register holding it); release
//   (a pin it no longer needs within the node, e.g. inside a fold); def (a
//   pinned empty register for the result); bind (the result is now the
//   register copy of its slot); end_node (every pin ends).
// Around a host call: spill_clobbered before it. Around a kernel that reads
// and writes memory directly: write_back_read_now before, forget_slots
// after. At the segment's end: write_back_live_out.
//
// Scratch registers outside the file (argument registers, temporaries
// within one node) are taken through ScratchLease, which refuses to lease a
// register twice.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "jit/ir.hpp"

namespace vantu {

// A set of register positions: bit p is position p.
using RegSet = std::uint32_t;
inline constexpr std::uint32_t kMaxPositions = 32;

// The allocatable registers: positions 0 .. positions-1 and those among them
// whose values survive a host call. The target maps a position to its
// machine register.
struct RegFile {
    std::uint32_t positions = 0;
    RegSet preserved = 0;

    RegSet all() const { return positions >= 32 ? ~RegSet{0} : (RegSet{1} << positions) - 1; }
    RegSet clobbered() const { return all() & ~preserved; }
};

// How values move between a position and the work or input array.
class RegMoves {
public:
    // Loads slot `key` (or input operand word `key`) into `pos`.
    virtual void load(std::uint32_t pos, Operand key) = 0;
    // Stores `pos` to work slot `slot`.
    virtual void store(std::uint32_t pos, std::uint32_t slot) = 0;

protected:
    ~RegMoves() = default;
};

class RegAlloc {
public:
    // Nodes [first, end) of `ir`; next_call[i - first] is the first node at
    // or after i that calls a host function (kNoNode: none), for i in
    // [first, end].
    RegAlloc(const RegFile& file, const IrProgram& ir, std::uint32_t first, std::uint32_t end,
             std::vector<std::uint32_t> next_call, RegMoves& moves);

    void begin_node(std::uint32_t node);
    void end_node();

    // The position holding operand `w`, loaded if needed; pinned until
    // release or the node's end.
    std::uint32_t use(Operand w);
    void release(std::uint32_t pos);
    // Whether operand `w` is in a register now (else memory holds it).
    bool holds(Operand w) const { return find(w) >= 0; }
    // A pinned position for the current node's result in slot `dest`, empty
    // until bind.
    std::uint32_t def(std::uint32_t dest);
    // Makes `pos` the only register copy of slot `dest`, not yet stored.
    void bind(std::uint32_t pos, std::uint32_t dest);

    // Before a host call: every position the call clobbers is emptied, its
    // value stored first when a later node or the outputs need it.
    void spill_clobbered();
    // Before a node that reads its slot operands from memory: every unstored
    // value that node reads is stored.
    void write_back_read_now();
    // After a node wrote slots [begin, end) in memory: register copies of
    // them are forgotten.
    void forget_slots(std::uint64_t begin, std::uint64_t end);
    // At the segment's end: every unstored value a later segment or the
    // outputs need is stored.
    void write_back_live_out();

private:
    struct Position {
        bool live = false;
        Operand key = 0;  // a slot, or an input operand word
        bool dirty = false;
        bool pinned = false;
        // A node at or after which the value is next read (exact once it
        // is not in the past; a search from a later node remembers its
        // answer here), and the first node after the value came into the
        // register that writes the slot: the end of its life.
        mutable std::uint32_t next_read = kNoNode;
        std::uint32_t next_write = kNoNode;
    };
    enum Range : std::uint32_t { Preserved = 0, Clobbered = 1 };

    bool is_output(std::uint32_t slot) const;
    // The first node at or after `at` reading the value in p (kNoNode: none).
    std::uint32_t next_read_from(const Position& r, std::uint32_t at) const;
    // Whether the value in p is read at or after node `at` before the slot
    // is written again, or is an output nothing overwrites.
    bool needed(std::uint32_t p, std::uint32_t at) const;
    void store(std::uint32_t p);
    void evict(std::uint32_t p, std::uint32_t at);
    std::uint32_t pick(Range pref);
    Range range_for(std::uint32_t slot, std::uint32_t from) const;
    int find(Operand key) const;

    const IrProgram& ir_;
    const std::uint32_t first_;
    const std::uint32_t end_;
    const std::vector<std::uint32_t> next_call_;
    RegMoves& moves_;
    std::uint32_t positions_;
    std::vector<std::uint32_t> members_[2];  // positions of each range, ascending
    std::uint32_t rr_[2] = {0, 0};           // round-robin eviction counters per range
    std::array<Position, kMaxPositions> regs_{};
    std::uint32_t cur_ = 0;
};

// The scratch registers of one target (outside the allocatable file),
// leased for the span of a scope.
struct ScratchPool {
    RegSet leased = 0;
};

class ScratchLease {
public:
    // Leases the registers in `regs` (bit r: scratch register r); one that
    // is leased already stops with "scratch register leased twice".
    ScratchLease(ScratchPool& pool, RegSet regs);
    ~ScratchLease() { pool_.leased &= ~regs_; }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

private:
    ScratchPool& pool_;
    RegSet regs_;
};

inline RegSet reg_set(std::initializer_list<std::uint32_t> regs) {
    RegSet s = 0;
    for (std::uint32_t r : regs) s |= RegSet{1} << r;
    return s;
}

}  // namespace vantu
