#include "jit/ra.hpp"

#include <algorithm>
#include <string>

#include "graph/error.hpp"

// Define VANTU_DEBUG_RA to trace every allocator decision on stderr.
#ifdef VANTU_DEBUG_RA
#include <cstdio>
#define RA_TRACE(...) std::fprintf(stderr, __VA_ARGS__)
#else
#define RA_TRACE(...) ((void)0)
#endif

namespace vantu {

RegAlloc::RegAlloc(const RegFile& file, const IrProgram& ir, std::uint32_t first, std::uint32_t end,
                   std::vector<std::uint32_t> next_call, RegMoves& moves)
    : ir_(ir), first_(first), end_(end), next_call_(std::move(next_call)), moves_(moves), positions_(file.positions) {
    check(file.positions <= kMaxPositions, "a register file of at most 32 positions");
    check_eq("next calls per node of the segment", next_call_.size(), std::size_t{end - first} + 1);
    for (std::uint32_t p = 0; p < positions_; ++p)
        members_[(file.preserved >> p) & 1u ? Preserved : Clobbered].push_back(p);
}

void RegAlloc::begin_node(std::uint32_t node) { cur_ = node; }

void RegAlloc::end_node() {
    for (Position& r : regs_) r.pinned = false;
}

bool RegAlloc::is_output(std::uint32_t slot) const {
    return std::binary_search(ir_.output_slots.begin(), ir_.output_slots.end(), slot);
}

std::uint32_t RegAlloc::next_read_from(const Position& r, std::uint32_t at) const {
    if (r.next_read == kNoNode || r.next_read >= at) return r.next_read;
    // Searches start at the current node or later, never earlier than one
    // before them for a value still in its register, so the answer holds
    // for every later search.
    r.next_read = is_input(r.key) ? ir_.input_uses.first_from(operand_index(r.key), at)
                                  : ir_.uses.first_from(r.key, at);
    return r.next_read;
}

bool RegAlloc::needed(std::uint32_t p, std::uint32_t at) const {
    const Position& r = regs_[p];
    if (!r.live) return false;
    const std::uint32_t next_read = next_read_from(r, at);
    if (is_input(r.key)) return next_read != kNoNode;
    // The value lives until next_write (whose reads still see it); that
    // bound is fixed when the value enters the register.
    if (next_read != kNoNode && next_read <= r.next_write) return true;
    return r.next_write == kNoNode && is_output(r.key);
}

void RegAlloc::store(std::uint32_t p) {
    RA_TRACE("ra: node %u store p%u -> s%u\n", cur_, p, regs_[p].key);
    moves_.store(p, regs_[p].key);
    regs_[p].dirty = false;
}

// Empties p, writing its value back first when it is dirty and needed at or
// after `at`. An input is never written back.
void RegAlloc::evict(std::uint32_t p, std::uint32_t at) {
    Position& r = regs_[p];
    if (r.live && r.dirty && needed(p, at)) store(p);
    r.live = false;
    r.dirty = false;
}

std::uint32_t RegAlloc::pick(Range pref) {
    const Range order[2] = {pref, pref == Preserved ? Clobbered : Preserved};
    // A position that is empty or holds a value nobody needs any more.
    for (Range rg : order)
        for (std::uint32_t p : members_[rg])
            if (!regs_[p].pinned && (!regs_[p].live || !needed(p, cur_))) {
                regs_[p].live = false;
                regs_[p].dirty = false;
                return p;
            }
    // Otherwise evict round-robin, in the preferred range first.
    for (Range rg : order) {
        const std::vector<std::uint32_t>& m = members_[rg];
        for (std::size_t tries = 0; tries < m.size(); ++tries) {
            const std::uint32_t p = m[rr_[rg]++ % m.size()];
            if (regs_[p].pinned) continue;
            RA_TRACE("ra: node %u evict p%u (key %x)\n", cur_, p, regs_[p].key);
            evict(p, cur_);
            return p;
        }
    }
    fail("an op pins fewer than " + std::to_string(positions_) + " registers");
}

// Preserved when slot `slot`, as it stands from node `from` on, is still
// read after the next host call at or after `from`; clobbered when all its
// reads come before that call (or there is none).
RegAlloc::Range RegAlloc::range_for(std::uint32_t slot, std::uint32_t from) const {
    // Without preserved positions (a file no call spares) the answer
    // cannot change the pick.
    if (from >= end_ || members_[Preserved].empty()) return Clobbered;
    const std::uint32_t call = next_call_[from - first_];
    if (call == kNoNode) return Clobbered;
    // Reads at the node that overwrites the slot still see this value.
    const std::uint32_t last = ir_.uses.last_at_most(slot, ir_.writes.first_from(slot, from));
    return last != kNoNode && last >= from && last > call ? Preserved : Clobbered;
}

int RegAlloc::find(Operand key) const {
    for (std::uint32_t p = 0; p < positions_; ++p)
        if (regs_[p].live && regs_[p].key == key) return static_cast<int>(p);
    return -1;
}

std::uint32_t RegAlloc::use(Operand w) {
    const int found = find(w);
    std::uint32_t p;
    if (found >= 0) {
        p = static_cast<std::uint32_t>(found);
    } else {
        const bool input = is_input(w);
        const std::uint32_t index = input ? operand_index(w) : w;
        p = pick(input ? Clobbered : range_for(index, cur_));
        moves_.load(p, w);
        Position& r = regs_[p];
        r.live = true;
        r.key = w;
        r.dirty = false;
        r.next_write = input ? kNoNode : ir_.writes.first_from(index, cur_);
        RA_TRACE("ra: node %u load %s%u -> p%u\n", cur_, input ? "i" : "s", index, p);
    }
    // Read at this node: needed at least until the node ends.
    regs_[p].next_read = cur_;
    regs_[p].pinned = true;
    return p;
}

void RegAlloc::release(std::uint32_t pos) {
    check_index("register position", pos, positions_);
    regs_[pos].pinned = false;
}

std::uint32_t RegAlloc::def(std::uint32_t dest) {
    const std::uint32_t p = pick(range_for(dest, cur_ + 1));
    regs_[p].pinned = true;
    return p;
}

void RegAlloc::bind(std::uint32_t p, std::uint32_t dest) {
    for (std::uint32_t q = 0; q < positions_; ++q)
        if (q != p && regs_[q].live && regs_[q].key == dest) {
            regs_[q].live = false;
            regs_[q].dirty = false;
        }
    Position& pos = regs_[p];
    pos.live = true;
    pos.key = dest;
    pos.dirty = true;
    pos.next_read = ir_.uses.first_from(dest, cur_ + 1);
    pos.next_write = ir_.writes.first_from(dest, cur_ + 1);
}

void RegAlloc::spill_clobbered() {
    // The call's arguments have all been read, so only later needs count.
    for (std::uint32_t p : members_[Clobbered]) evict(p, cur_ + 1);
}

void RegAlloc::write_back_read_now() {
    for (std::uint32_t p = 0; p < positions_; ++p) {
        const Position& r = regs_[p];
        if (r.live && r.dirty && needed(p, cur_) && next_read_from(r, cur_) == cur_) store(p);
    }
}

void RegAlloc::forget_slots(std::uint64_t begin, std::uint64_t end) {
    for (Position& r : regs_)
        if (r.live && !is_input(r.key) && r.key >= begin && r.key < end) {
            r.live = false;
            r.dirty = false;
        }
}

void RegAlloc::write_back_live_out() {
    for (std::uint32_t p = 0; p < positions_; ++p)
        if (regs_[p].live && regs_[p].dirty && needed(p, end_)) store(p);
}

ScratchLease::ScratchLease(ScratchPool& pool, RegSet regs) : pool_(pool), regs_(regs) {
    check((pool.leased & regs) == 0, "scratch register leased twice");
    pool.leased |= regs;
}

}  // namespace vantu
