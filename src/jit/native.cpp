/*
 * Turns a tape into machine code in executable memory and runs it. The tape is lowered to IR once,
 * and the target emits code for fixed-size runs of nodes in parallel. layout_image packs those
 * segments into one byte image at aligned offsets, and map_image maps it read-execute with one
 * entry pointer per segment. compile_native_code always builds a scalar image, plus a lane image
 * when native_lanes allows one. eval_native and eval_native_lanes call the entries in order over a
 * shared work array, then outputs are read from the work array or the inputs.
 */
#include "jit/native.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "eval/pool.hpp"
#include "graph/error.hpp"
#include "jit/ir.hpp"
#include "jit/lanes.hpp"

namespace vantu {

// Unsupported carries no message, so only Codegen errors print one, in quotes.
std::string debug_form(const NativeError& e) {
    if (e.kind == NativeError::Kind::Unsupported) return "Unsupported";
    return "Codegen(\"" + e.message + "\")";
}

CodeMapping::~CodeMapping() {
    if (start_ != nullptr) munmap(start_, len_);
}

// The source is left null with length 0, so its destructor unmaps nothing.
CodeMapping::CodeMapping(CodeMapping&& other) noexcept
    : start_(std::exchange(other.start_, nullptr)), len_(std::exchange(other.len_, 0)) {}

CodeMapping& CodeMapping::operator=(CodeMapping&& other) noexcept {
    // Self-assignment is skipped; otherwise the mapping would be unmapped while still held.
    if (this != &other) {
        if (start_ != nullptr) munmap(start_, len_);
        start_ = std::exchange(other.start_, nullptr);
        len_ = std::exchange(other.len_, 0);
    }
    return *this;
}

namespace {

// lanes 0 means scalar code; any other count needs the target's lane emitter and at most
// kMaxLanes.
NativeImage layout_image(const IrProgram& ir, const Target& target, std::size_t lanes) {
    NativeImage image;
    image.host = build_host_context(ir);
    image.input_width = ir.input_width;
    image.work_len = ir.work_len();
    check(lanes == 0 || (target.emit_lane_segment != nullptr && lanes <= kMaxLanes), "lane code for the target");

    const std::size_t n_nodes = ir.nodes.size();
    // Ceiling division; zero nodes give zero segments and an empty image. Each task writes only
    // its own element, so parallel emission shares no mutable state.
    const std::size_t n_segments = (n_nodes + kSegmentNodes - 1) / kSegmentNodes;
    std::vector<SegmentCode> segments(n_segments);
    parallel_for(n_segments, [&](std::size_t s) {
        const auto first = static_cast<std::uint32_t>(s * kSegmentNodes);
        const auto end = static_cast<std::uint32_t>(std::min(n_nodes, (s + 1) * kSegmentNodes));
        segments[s] = lanes == 0 ? target.emit_segment(ir, image.host, first, end)
                                 : target.emit_lane_segment(ir, image.host, first, end, lanes);
    });

    const std::size_t align = target.code_align;
    std::size_t total = 0;
    for (const SegmentCode& seg : segments) {
        // Each segment starts at the next multiple of code_align: with align 16 and a first
        // segment of 37 bytes, the second starts at 48. The gap keeps target.pad_byte.
        total = (total + align - 1) / align * align;
        image.entry_offsets.push_back(total);
        image.segment_bytes.push_back(seg.code.size());
        total += seg.code.size();
    }
    image.bytes.assign(total, target.pad_byte);
    for (std::size_t s = 0; s < n_segments; ++s) {
        const std::vector<std::uint8_t>& code = segments[s].code.bytes();
        std::copy(code.begin(), code.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(image.entry_offsets[s]));
    }
    return image;
}

// The image in private memory, written while read-write and then switched
// to read-execute, its entries; a Codegen error when that fails.
std::optional<NativeError> map_image(const NativeImage& image, CodeMapping& mapping,
                                     std::vector<SegmentEntry>& entries) {
    // mmap rejects a zero length, so an empty image maps one byte and gets no entries.
    const std::size_t len = std::max<std::size_t>(image.bytes.size(), 1);
    void* start = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return NativeError{NativeError::Kind::Codegen, "mmap of executable memory failed"};
    // Owning the region here unmaps it if mprotect fails below.
    CodeMapping mapped(start, len);
    if (!image.bytes.empty()) std::memcpy(start, image.bytes.data(), image.bytes.size());
    if (mprotect(start, len, PROT_READ | PROT_EXEC) != 0)
        return NativeError{NativeError::Kind::Codegen, "mprotect of the code to read and execute failed"};
    char* base = static_cast<char*>(start);
    // Flushes the instruction cache over the freshly written bytes before any entry runs.
    __builtin___clear_cache(base, base + len);
    entries.clear();
    for (std::size_t offset : image.entry_offsets) {
        SegmentEntry entry;
        void* at = base + offset;
        static_assert(sizeof entry == sizeof at);
        // The entry is filled by copying the pointer's bytes rather than by casting an object
        // pointer to a function pointer.
        std::memcpy(&entry, &at, sizeof entry);
        entries.push_back(entry);
    }
    // The caller's mapping is replaced only after every step has succeeded.
    mapping = std::move(mapped);
    return std::nullopt;
}

}  // namespace

NativeImage build_native_image(const Tape& tape, const Target& target, std::size_t lanes) {
    return layout_image(lower_to_ir(tape), target, lanes);
}

std::size_t native_lanes(const Target& target) {
    std::size_t lanes = target.lane_width();
    // An empty, non-numeric or too large cap leaves the target's width. Example: width 8 and cap 5
    // give w = 2, then 4, and 8 > 5 stops, so 4 lanes. A cap of 0 or 1 gives 0: no lane code.
    if (const char* cap = std::getenv("VANTU_NATIVE_LANES"); cap != nullptr && *cap != '\0') {
        char* end = nullptr;
        const unsigned long v = std::strtoul(cap, &end, 10);
        if (end != nullptr && *end == '\0' && v < lanes) {
            // The widest power of two within the cap: every width from two
            // up to the target's widest is one it generates.
            std::size_t w = v < 2 ? 0 : 2;
            while (w != 0 && w * 2 <= v) w *= 2;
            lanes = w;
        }
    }
    return lanes;
}

NativeCompile compile_native_code(const Tape& tape) {
    NativeCompile result;
    const Target* target = host_target();
    if (target == nullptr) {
        result.error = NativeError{NativeError::Kind::Unsupported, {}};
        return result;
    }
    // One IR serves both the scalar image and the lane image.
    const IrProgram ir = lower_to_ir(tape);
    NativeImage image = layout_image(ir, *target, 0);
    auto code = std::make_unique<NativeCode>();
    if (auto err = map_image(image, code->mapping, code->entries)) {
        result.error = std::move(err);
        return result;
    }
    // If mapping the lane image fails, the whole compile fails, even though the scalar code
    // mapped.
    if (const std::size_t lanes = native_lanes(*target); lanes > 0) {
        if (auto err = map_image(layout_image(ir, *target, lanes), code->lane_mapping, code->lane_entries)) {
            result.error = std::move(err);
            return result;
        }
        code->lanes = lanes;
    }
    // Both images build their host context from the same IR; the scalar image's context is the one
    // kept.
    code->host = std::move(image.host);
    code->input_width = image.input_width;
    code->work_len = image.work_len;
    code->outputs = tape.outputs;
    result.code = std::move(code);
    return result;
}

void eval_native(const NativeCode& code, std::span<const double> inputs, std::span<double> work,
                 std::span<double> out) {
    // Buffers must be at least the sizes this code was compiled for.
    if (work.size() < code.work_len || inputs.size() < code.input_width) fail("buffers not prepared by this tape");
    check_eq("output buffer of the wrong size", out.size(), code.outputs.size());
    // Host failures are recorded, not thrown, inside generated code. Raising them after each
    // segment stops the run before later segments execute.
    host_clear_pending();
    for (SegmentEntry entry : code.entries) {
        entry(work.data(), inputs.data(), &code.host);
        host_raise_pending();
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < code.outputs.size(); ++i) {
        const Operand o = code.outputs[i];
        if (is_input(o)) {
            const std::uint32_t k = operand_index(o);
            out[i] = k < inputs.size() ? inputs[k] : nan;
        } else {
            // A slot operand has bit 31 clear, so it is the work-array index itself.
            out[i] = work[o];
        }
    }
}

void eval_native_lanes(const NativeCode& code, std::span<const double> inputs, std::span<double> work) {
    check(code.lanes > 0, "lane code compiled");
    // Lane buffers hold `lanes` doubles per value, so both sizes scale by the lane count.
    if (work.size() < code.work_len * code.lanes || inputs.size() < std::size_t{code.input_width} * code.lanes)
        fail("buffers not prepared by this tape");
    host_clear_pending();
    for (SegmentEntry entry : code.lane_entries) {
        entry(work.data(), inputs.data(), &code.host);
        host_raise_pending();
    }
}

// Transposes the lane layout into rows of outputs. Output i of lane l goes to out[l * n_out + i],
// read from index * lanes + l. Example: with 4 lanes, slot 3 is read from work[12..15]. A block
// running past the buffer gives NaN for the missing lanes.
void lane_outputs(const NativeCode& code, std::span<const double> inputs, std::span<const double> work,
                  std::size_t count, std::span<double> out) {
    const std::size_t lanes = code.lanes, n_out = code.outputs.size();
    check(count <= lanes && out.size() >= count * n_out, "lane outputs fit");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n_out; ++i) {
        const Operand o = code.outputs[i];
        const bool input = is_input(o);
        const std::size_t at = (input ? operand_index(o) : o) * lanes;
        const std::span<const double> from = input ? inputs : work;
        double* to = out.data() + i;
        if (at + count <= from.size()) {
            const double* values = from.data() + at;
            for (std::size_t l = 0; l < count; ++l) to[l * n_out] = values[l];
        } else {
            for (std::size_t l = 0; l < count; ++l) to[l * n_out] = at + l < from.size() ? from[at + l] : nan;
        }
    }
}

}  // namespace vantu
