// Writing and reading the program format (format.hpp), and the structural
// checks a tape from outside must pass before anything runs it.
#include "tape/format.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

#include "graph/error.hpp"
#include "graph/ops.hpp"

namespace vantu {

namespace {

// The eight bytes every encoded program starts with; decode_program compares them before it reads
// any other field.
constexpr char kMagic[8] = {'V', 'A', 'N', 'T', 'U', 'P', 'R', 'G'};
// Bit values of the header's u32 flags word; decode_program refuses any set bit outside these
// three.
constexpr std::uint32_t kFlagNative = 1;
constexpr std::uint32_t kFlagPattern = 2;
constexpr std::uint32_t kFlagConstants = 4;
// Magic 8, version 4, flags 4, the four area sizes 4*8 and the five counts 5*8 make 88 bytes; a
// program with constants adds one more u64 count after them, so 96.
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 8 * 4 + 8 * 5;
// 1 kind + 1 op + 2 pad + 4 a + 8 payload + 4 destination = 20 bytes.
constexpr std::size_t kInstrBytes = 20;
// 4 bytes of kind and zero padding, four u32 dimensions (16), two blocks of two u32 (16) and three
// u32 accumulator fields (12) make 48.
constexpr std::size_t kKernelBytes = 48;

// -- Writing -----------------------------------------------------------------

struct Writer {
    // The write cursor; there is no bounds check, so encode_program checks the buffer size first
    // and compares the final cursor with the buffer end.
    std::uint8_t* p;

    void u8(std::uint8_t v) { *p++ = v; }
    // The least significant byte goes first, so the bytes are little-endian on any host;
    // u16(0x1234) writes 0x34, then 0x12.
    void u16(std::uint16_t v) {
        for (int i = 0; i < 2; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    // No length prefix is written; the element count travels in the header.
    void u32s(const std::vector<std::uint32_t>& v) {
        for (std::uint32_t x : v) u32(x);
    }
};

// A Const keeps its double's bit pattern unchanged; any other kind puts b in the low 32 bits and c
// in the high 32, so b=5, c=7 gives 0x0000000700000005.
std::uint64_t payload(const Instr& in) {
    if (in.kind == InstrKind::Const) {
        std::uint64_t bits;
        std::memcpy(&bits, &in.value, sizeof bits);
        return bits;
    }
    return std::uint64_t{in.b()} | std::uint64_t{in.c()} << 32;
}

// -- Reading -----------------------------------------------------------------

// A reason the bytes are refused; caught in decode_program only.
struct Invalid {
    // Every caller passes a string literal, so the pointer stays valid after the throw unwinds.
    const char* why;
};

// Throwing lets a check deep inside TapeChecker end the whole decode or check at once, with one
// catch site each.
[[noreturn]] void invalid(const char* why) { throw Invalid{why}; }

struct Reader {
    // No bounds check; decode_program first requires the total byte count to match the header
    // counts, so every read stays inside the span.
    const std::uint8_t* p;

    std::uint8_t u8() { return *p++; }
    std::uint16_t u16() {
        std::uint16_t v = 0;
        for (int i = 0; i < 2; ++i) v = static_cast<std::uint16_t>(v | std::uint16_t{*p++} << (8 * i));
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{*p++} << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{*p++} << (8 * i);
        return v;
    }
    // n is a header count already bounded by the bytes present, so the resize cannot exceed the
    // input's size.
    void u32s(std::vector<std::uint32_t>& v, std::size_t n) {
        v.resize(n);
        for (std::uint32_t& x : v) x = u32();
    }
};

// The slots written so far, as disjoint, non-adjacent half-open ranges keyed
// by their start. Its size follows the instructions read, never a field.
class WrittenSlots {
public:
    // An empty or inverted range is ignored, so a kernel with a zero-length output leaves the set
    // unchanged.
    void add(std::uint64_t lo, std::uint64_t hi) {
        if (lo >= hi) return;
        // Merge with every range that overlaps or touches [lo, hi).
        auto it = ranges_.upper_bound(lo);
        // Only the range just before upper_bound(lo) can start below lo; it is absorbed if its end
        // reaches lo.
        if (it != ranges_.begin()) {
            auto prev = std::prev(it);
            if (prev->second >= lo) {
                // With {[0,4), [6,8)}, add(4,6) absorbs [0,4) because it ends at 4, giving lo=0,
                // hi=6; the loop below then absorbs [6,8), which starts at hi, and [0,8) is
                // stored.
                lo = prev->first;
                if (prev->second > hi) hi = prev->second;
                it = ranges_.erase(prev);
            }
        }
        // Each later range starting at or before hi overlaps or touches the new one, so it is
        // erased and its end may extend hi.
        while (it != ranges_.end() && it->first <= hi) {
            if (it->second > hi) hi = it->second;
            it = ranges_.erase(it);
        }
        ranges_.emplace(lo, hi);
    }
    // Since touching ranges are always merged, a contiguous written span lies in one stored range
    // and one lookup decides; an empty query counts as written.
    bool has(std::uint64_t lo, std::uint64_t hi) const {
        if (lo >= hi) return true;
        auto it = ranges_.upper_bound(lo);
        if (it == ranges_.begin()) return false;
        --it;
        return it->second >= hi;
    }

private:
    // Range start to exclusive end.
    std::map<std::uint64_t, std::uint64_t> ranges_;
};

// Walks the instructions in tape order, so a slot counts as written only once an earlier
// destination covered it; any failed check throws Invalid.
struct TapeChecker {
    const Tape& t;
    WrittenSlots written;
    // What the instructions use: the slot area up to the end of the last
    // destination block, the largest gather and the largest Solve workspace.
    std::size_t slots_used = 0, gather_used = 0, scratch_used = 0;

    // The final check in run requires the declared gather area to equal the largest request seen
    // here.
    void gather(std::size_t n) {
        if (n > t.n_gather) invalid("gather area too small");
        gather_used = std::max(gather_used, n);
    }

    // Inputs are checked against n_inputs only; a slot operand must also lie inside a range
    // already written.
    void operand(Operand o) {
        if (is_input(o)) {
            if (operand_index(o) >= t.n_inputs) invalid("input operand past the inputs");
        } else {
            if (o >= t.n_slots) invalid("slot operand past the slot area");
            // o + 1 is formed in 64 bits, so it cannot wrap when o is the largest u32.
            if (!written.has(o, std::uint64_t{o} + 1)) invalid("operand read before it is written");
        }
    }

    // pool[start .. start + count], each entry an operand.
    void pool_range(std::uint64_t start, std::uint64_t count) {
        // Tests count > size - start after start <= size, so start + count is never formed and
        // cannot overflow.
        if (start > t.pool.size() || count > t.pool.size() - start) invalid("pool range past the pool");
    }
    void operand_list(std::uint64_t start, std::uint64_t count) {
        pool_range(start, count);
        for (std::uint64_t i = 0; i < count; ++i) operand(t.pool[start + i]);
    }

    // out_lo and out_hi bound the reading kernel's own output; every branch checks bounds in the
    // same overflow-free subtraction form.
    void block(Block b, std::size_t len, std::uint64_t out_lo, std::uint64_t out_hi) {
        switch (b.kind) {
            case BlockKind::InputRange:
                if (b.base > t.n_inputs || len > t.n_inputs - b.base) invalid("input block past the inputs");
                return;
            case BlockKind::List:
                // Gathered before the kernel runs, but no executor need
                // promise that: a kernel never reads its own output block.
                operand_list(b.base, len);
                for (std::size_t i = 0; i < len; ++i) {
                    const Operand o = t.pool[b.base + i];
                    // Only slot operands can collide; one equal to out_lo is refused, one equal to
                    // out_hi is not, since the range is half-open.
                    if (!is_input(o) && o >= out_lo && o < out_hi) invalid("kernel reads its own output block");
                }
                return;
            case BlockKind::Constant:
                if (b.base > t.constants.size() || len > t.constants.size() - b.base)
                    invalid("constant block past the constants");
                return;
            case BlockKind::SlotRange: {
                if (b.base > t.n_slots || len > t.n_slots - b.base) invalid("slot block past the slot area");
                const std::uint64_t hi = std::uint64_t{b.base} + len;
                if (!written.has(b.base, hi)) invalid("slot block read before it is written");
                // Half-open overlap test: a block at 4 of length 3 covers [4,7) and meets an
                // output [6,10) because 4 < 10 and 6 < 7; a zero-length block reads nothing and is
                // exempt.
                if (len != 0 && b.base < out_hi && out_lo < hi) invalid("kernel reads its own output block");
                return;
            }
        }
        // Reached only when b.kind matches no case, because every case returns.
        invalid("block of unknown kind");
    }

    void scalar_dest(std::uint32_t d) {
        if (d >= t.n_slots) invalid("destination past the slot area");
        written.add(d, std::uint64_t{d} + 1);
        // slots_used is one past the highest slot written; destination 9 makes it at least 10.
        slots_used = std::max<std::size_t>(slots_used, std::size_t{d} + 1);
    }

    // The instruction's a field indexes the kernel table and d is the first slot of the output
    // block; op, b and c must be zero.
    void kernel(const Instr& in, std::uint32_t d) {
        if (in.op != 0 || in.b() != 0 || in.c() != 0) invalid("unused instruction field set");
        if (in.a >= t.kernels.size()) invalid("kernel index past the kernel table");
        const KernelInstr& k = t.kernels[in.a];
        // The instruction kind and the table entry must agree, so a Gemv instruction cannot name a
        // Solve entry.
        if (instr_kind(k.kind) != in.kind) invalid("kernel entry of another kind");
        switch (k.kind) {
            case KernelKind::Gemv:
                // Gemv uses m and n, Gemm m, k and n, Solve n, k and batch; each used dimension
                // must be nonzero and each unused one zero.
                if (k.m == 0 || k.n == 0 || k.k != 0 || k.batch != 0) invalid("bad kernel dimensions");
                break;
            case KernelKind::Gemm:
                if (k.m == 0 || k.k == 0 || k.n == 0 || k.batch != 0) invalid("bad kernel dimensions");
                break;
            case KernelKind::Solve:
                if (k.n == 0 || k.k == 0 || k.batch == 0 || k.m != 0) invalid("bad kernel dimensions");
                break;
        }
        // The lengths saturate, so one comparison catches products past any
        // size as well as merely large ones.
        const std::size_t out_len = k.out_len();
        if (k.a_len() > kMaxProgramValues || k.b_len() > kMaxProgramValues || out_len > kMaxProgramValues)
            invalid("kernel block larger than the limit");
        // Same subtraction form: d may equal n_slots only when out_len is zero.
        if (d > t.n_slots || out_len > t.n_slots - d) invalid("kernel output block past the slot area");
        const std::uint64_t lo = d, hi = std::uint64_t{d} + out_len;
        // The read blocks are checked before the output is marked written, so a kernel cannot
        // satisfy its own read with its output.
        block(k.a, k.a_len(), lo, hi);
        block(k.b, k.b_len(), lo, hi);
        gather(k.gathered_len());
        const Accumulator& acc = k.acc;
        if (acc.kind == kAccNone) {
            if (acc.base != 0 || acc.roles != 0) invalid("unused accumulator field set");
        } else {
            // An accumulator is allowed only on a product kernel, never on a solve.
            if (!k.is_product()) invalid("accumulator on a solve");
            if (acc.kind < kAccNoSource || acc.kind > static_cast<std::int32_t>(BlockKind::SlotRange))
                invalid("accumulator of unknown kind");
            if (acc.kind == kAccNoSource) {
                if (acc.base != 0) invalid("unused accumulator field set");
            } else {
                // The source block holds one value per output, under the same bounds,
                // written-before and self-overlap checks as the operand blocks.
                block(Block{static_cast<BlockKind>(acc.kind), acc.base}, out_len, lo, hi);
            }
            // acc.roles is the pool index of out_len role codes, one per output.
            pool_range(acc.roles, out_len);
            for (std::size_t j = 0; j < out_len; ++j) {
                const std::uint32_t code = t.pool[acc.roles + j];
                // A referring code names another output of the same kernel, so its index must be
                // below out_len; any other code must be at most 3.
                if (role_refers(code) ? role_ref(code) >= out_len : code > 3) invalid("bad role code");
            }
        }
        if (!k.is_product()) {
            // The workspace depends on n and k alone; scratch_used keeps the largest over all
            // solves.
            const std::size_t workspace = solve_workspace(k.n, k.k);
            if (workspace > t.n_scratch) invalid("scratch area too small");
            scratch_used = std::max(scratch_used, workspace);
        }
        // Only now is the whole output block marked written, and slots_used grows to its end.
        written.add(lo, hi);
        slots_used = std::max<std::size_t>(slots_used, hi);
    }

    // Each kind checks that its unused fields are zero, then its operands, and last records its
    // destination; operands come first so an instruction cannot read a slot only its own result
    // would write.
    void instr(const Instr& in, std::uint32_t d) {
        const auto no_op = [&] {
            if (in.op != 0) invalid("unused instruction field set");
        };
        const auto zero = [&](std::uint32_t v) {
            if (v != 0) invalid("unused instruction field set");
        };
        switch (in.kind) {
            // b and c hold the value's bits, so only op and a are checked.
            case InstrKind::Const:
                no_op();
                zero(in.a);
                break;
            case InstrKind::Add:
            case InstrKind::Mul:
            case InstrKind::Sub:
                no_op();
                zero(in.c());
                operand(in.a);
                operand(in.b());
                break;
            case InstrKind::MulAdd:
            case InstrKind::Select:
                no_op();
                operand(in.a);
                operand(in.b());
                operand(in.c());
                break;
            case InstrKind::Neg:
                no_op();
                zero(in.b());
                zero(in.c());
                operand(in.a);
                break;
            // Only a is checked as an operand; b is left as it is and c must be zero.
            case InstrKind::Powi:
                no_op();
                zero(in.c());
                operand(in.a);
                break;
            case InstrKind::Unary:
                if (in.op >= kUnaryOps) invalid("operation code outside the catalogue");
                zero(in.b());
                zero(in.c());
                operand(in.a);
                break;
            case InstrKind::Binary:
            case InstrKind::Cmp:
                if (in.op >= (in.kind == InstrKind::Binary ? kBinaryOps : kCmpOps))
                    invalid("operation code outside the catalogue");
                zero(in.c());
                operand(in.a);
                operand(in.b());
                break;
            case InstrKind::Reduce:
                if (in.op >= kReduceOps) invalid("operation code outside the catalogue");
                zero(in.c());
                // a is the pool start and b the operand count; the gather area must hold all b
                // values.
                operand_list(in.a, in.b());
                gather(in.b());
                break;
            case InstrKind::Dot:
                no_op();
                zero(in.c());
                // 2*b is formed in 64 bits so a large b cannot wrap; b=3 reads six pool entries
                // starting at a.
                operand_list(in.a, 2 * std::uint64_t{in.b()});
                gather(2 * std::size_t{in.b()});
                break;
            case InstrKind::Gemv:
            case InstrKind::Gemm:
            // Kernel kinds return here because kernel has already marked their whole output block.
            case InstrKind::Solve: kernel(in, d); return;
            default: invalid("instruction of unknown kind");
        }
        scalar_dest(d);
    }

    void run() {
        if (t.n_inputs > kMaxProgramValues) invalid("more inputs than the limit");
        if (t.n_slots > kMaxProgramValues || t.n_gather > kMaxProgramValues || t.n_scratch > kMaxProgramValues ||
            t.work_len() > kMaxProgramValues)
            invalid("work array larger than the limit");
        // dests is indexed in step with instrs below, so the sizes must match.
        if (t.dests.size() != t.instrs.size()) invalid("one destination per instruction");
        for (std::size_t i = 0; i < t.instrs.size(); ++i) {
            if (t.instrs[i].pad != 0) invalid("unused instruction field set");
            instr(t.instrs[i], t.dests[i]);
        }
        // Checked after every instruction, so each program output must be an input or a slot some
        // instruction wrote.
        for (Operand o : t.outputs) operand(o);
        // Earlier checks already refuse any use past a declared size, so passing this one means
        // each size equals its use exactly; n_slots 10 with highest destination 7 fails here.
        if (t.n_slots > slots_used || t.n_gather > gather_used || t.n_scratch > scratch_used)
            invalid("work area larger than its instructions use");
    }
};

}  // namespace

// Returns the first failed check's reason, or an empty string when every check passes.
std::string check_tape_data(const Tape& tape) {
    try {
        TapeChecker{tape, {}}.run();
    } catch (const Invalid& e) {
        return e.why;
    }
    return {};
}

// 3 instructions, 4 pool entries, 2 outputs and nothing else give 88 + 60 + 4*6 = 172 bytes; one
// constant adds 8 for its count and 8 for its bits, 188.
std::size_t encoded_size(const ProgramRef& program) {
    const Tape& t = program.tape;
    const std::size_t pattern = program.pattern_rows ? program.pattern_rows->size() : 0;
    // An empty constants list costs nothing: neither its count nor its flag is written.
    const std::size_t constants = t.constants.empty() ? 0 : 8 + 8 * t.constants.size();
    return kHeaderBytes + t.instrs.size() * kInstrBytes + 4 * (t.pool.size() + t.outputs.size() + 2 * pattern) +
           t.kernels.size() * kKernelBytes + constants;
}

void encode_program(const ProgramRef& program, std::span<std::uint8_t> out) {
    const Tape& t = program.tape;
    // Checked before any byte is written, since Writer has no bounds of its own.
    check_eq("program format buffer size", out.size(), encoded_size(program));
    check(t.dests.size() == t.instrs.size(), "one destination per instruction");
    const bool pattern = program.pattern_rows != nullptr;
    // The header holds one pattern count for rows and cols alike, so both must have the same
    // length.
    if (pattern) check_eq("pattern lengths", program.pattern_rows->size(), program.pattern_cols->size());
    Writer w{out.data()};
    std::memcpy(w.p, kMagic, sizeof kMagic);
    w.p += sizeof kMagic;
    w.u32(kProgramFormatVersion);
    const bool constants = !t.constants.empty();
    w.u32((program.native ? kFlagNative : 0) | (pattern ? kFlagPattern : 0) | (constants ? kFlagConstants : 0));
    w.u64(t.n_inputs);
    w.u64(t.n_slots);
    w.u64(t.n_gather);
    w.u64(t.n_scratch);
    w.u64(t.instrs.size());
    w.u64(t.pool.size());
    w.u64(t.outputs.size());
    w.u64(t.kernels.size());
    w.u64(pattern ? program.pattern_rows->size() : 0);
    // The constants count is written only with its flag, matching the header length decode_program
    // expects.
    if (constants) w.u64(t.constants.size());
    for (std::size_t i = 0; i < t.instrs.size(); ++i) {
        const Instr& in = t.instrs[i];
        w.u8(static_cast<std::uint8_t>(in.kind));
        w.u8(in.op);
        w.u16(in.pad);
        w.u32(in.a);
        w.u64(payload(in));
        w.u32(t.dests[i]);
    }
    w.u32s(t.pool);
    w.u32s(t.outputs);
    for (const KernelInstr& k : t.kernels) {
        w.u8(static_cast<std::uint8_t>(k.kind));
        // The three zero bytes after the kind, which decode_program requires.
        w.u8(0);
        w.u16(0);
        w.u32(k.m);
        w.u32(k.k);
        w.u32(k.n);
        w.u32(k.batch);
        for (const Block& b : {k.a, k.b}) {
            w.u32(static_cast<std::uint32_t>(b.kind));
            w.u32(b.base);
        }
        // The signed kind is written as its u32 bit pattern; decode_program casts it back.
        w.u32(static_cast<std::uint32_t>(k.acc.kind));
        w.u32(k.acc.base);
        w.u32(k.acc.roles);
    }
    if (pattern) {
        w.u32s(*program.pattern_rows);
        w.u32s(*program.pattern_cols);
    }
    for (double v : t.constants) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        w.u64(bits);
    }
    // Catches any disagreement between encoded_size and the fields actually written.
    check(w.p == out.data() + out.size(), "program format writes its whole size");
}

std::string decode_program(std::span<const std::uint8_t> bytes, ProgramParts& parts) {
    try {
        // Magic is compared before the header length, so a short non-program reports bad magic,
        // not truncation.
        if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
            invalid("not a program (bad magic)");
        if (bytes.size() < kHeaderBytes) invalid("truncated header");
        // Starts just past the magic, which has already been compared.
        Reader r{bytes.data() + sizeof kMagic};
        if (r.u32() != kProgramFormatVersion) invalid("unsupported format version");
        const std::uint32_t flags = r.u32();
        if ((flags & ~(kFlagNative | kFlagPattern | kFlagConstants)) != 0) invalid("unknown flags");
        Tape& t = parts.tape;
        const std::uint64_t n_inputs = r.u64(), n_slots = r.u64(), n_gather = r.u64(), n_scratch = r.u64();
        const std::uint64_t n_instrs = r.u64(), n_pool = r.u64(), n_outputs = r.u64(), n_kernels = r.u64(),
                            n_pattern = r.u64();
        if (!(flags & kFlagPattern) && n_pattern != 0) invalid("pattern entries without a pattern");
        // 88 bytes, or 96 with the constants count.
        const std::size_t head = (flags & kFlagConstants) ? kHeaderBytes + 8 : kHeaderBytes;
        if (bytes.size() < head) invalid("truncated header");
        // Read only after the check above shows those 8 bytes are present.
        const std::uint64_t n_constants = (flags & kFlagConstants) ? r.u64() : 0;
        // encode_program never sets the flag for an empty list, so such bytes are refused.
        if ((flags & kFlagConstants) && n_constants == 0) invalid("an empty list of constants");
        // Every count must account for bytes actually present before any
        // vector is sized by it; products saturate, so huge counts fail here.
        std::size_t body = size_mul(n_instrs, kInstrBytes);
        body = size_add(body, size_mul(4, size_add(n_pool, n_outputs)));
        body = size_add(body, size_mul(n_kernels, kKernelBytes));
        body = size_add(body, size_mul(8, n_pattern));
        body = size_add(body, size_mul(8, n_constants));
        // bytes.size() >= head holds here, so the subtraction cannot wrap; 3 instructions, 4 pool
        // entries and 2 outputs give body 60 + 24 = 84, so exactly 172 bytes must be present.
        if (body != bytes.size() - head) invalid("length does not match the header");
        // Values beyond the limit cannot be held in the tape's fields on any
        // host either: check before narrowing.
        if (n_inputs > kMaxProgramValues) invalid("more inputs than the limit");
        if (n_constants > kMaxProgramValues) invalid("more constants than the limit");
        if (n_slots > kMaxProgramValues || n_gather > kMaxProgramValues || n_scratch > kMaxProgramValues)
            invalid("work array larger than the limit");
        t.n_inputs = n_inputs;
        t.n_slots = n_slots;
        t.n_gather = n_gather;
        t.n_scratch = n_scratch;
        parts.native = (flags & kFlagNative) != 0;
        parts.has_pattern = (flags & kFlagPattern) != 0;

        // n_instrs is bounded by the length check at 20 bytes each, so this allocation is bounded
        // by the input.
        t.instrs.resize(n_instrs);
        t.dests.resize(n_instrs);
        for (std::size_t i = 0; i < n_instrs; ++i) {
            Instr& in = t.instrs[i];
            const std::uint8_t kind = r.u8();
            // Refused before the cast, so in.kind never exceeds Solve.
            if (kind > static_cast<std::uint8_t>(InstrKind::Solve)) invalid("instruction of unknown kind");
            in.kind = static_cast<InstrKind>(kind);
            in.op = r.u8();
            in.pad = r.u16();
            in.a = r.u32();
            const std::uint64_t p = r.u64();
            // Splits the payload exactly as payload() packed it.
            if (in.kind == InstrKind::Const) {
                std::memcpy(&in.value, &p, sizeof p);
            } else {
                in.bc.b = static_cast<std::uint32_t>(p);
                in.bc.c = static_cast<std::uint32_t>(p >> 32);
            }
            t.dests[i] = r.u32();
        }
        r.u32s(t.pool, n_pool);
        r.u32s(t.outputs, n_outputs);
        t.kernels.resize(n_kernels);
        for (KernelInstr& k : t.kernels) {
            const std::uint8_t kind = r.u8();
            if (kind > static_cast<std::uint8_t>(KernelKind::Solve)) invalid("kernel of unknown kind");
            k.kind = static_cast<KernelKind>(kind);
            if (r.u8() != 0 || r.u16() != 0) invalid("unused kernel field set");
            k.m = r.u32();
            k.k = r.u32();
            k.n = r.u32();
            k.batch = r.u32();
            for (Block* b : {&k.a, &k.b}) {
                const std::uint32_t bk = r.u32();
                // Kinds above Constant are refused before the cast, so block() in TapeChecker only
                // sees named kinds.
                if (bk > static_cast<std::uint32_t>(BlockKind::Constant)) invalid("block of unknown kind");
                b->kind = static_cast<BlockKind>(bk);
                b->base = r.u32();
            }
            // Kept as a signed value; TapeChecker decides whether it is kAccNone, kAccNoSource or
            // a block kind.
            k.acc.kind = static_cast<std::int32_t>(r.u32());
            k.acc.base = r.u32();
            k.acc.roles = r.u32();
        }
        // Both are read even without a pattern; n_pattern is then zero and both end empty.
        r.u32s(parts.pattern_rows, n_pattern);
        r.u32s(parts.pattern_cols, n_pattern);
        // A pattern holds one row and one column per program output.
        if (parts.has_pattern && n_pattern != n_outputs) invalid("pattern length differs from the outputs");
        t.constants.resize(n_constants);
        for (double& v : t.constants) {
            const std::uint64_t bits = r.u64();
            std::memcpy(&v, &bits, sizeof bits);
        }
        // The same checks as check_tape_data; a failure reaches the catch below like any format
        // error.
        TapeChecker{t, {}}.run();
    } catch (const Invalid& e) {
        // parts may already hold partly filled fields at this point.
        return e.why;
    }
    return {};
}

}  // namespace vantu
