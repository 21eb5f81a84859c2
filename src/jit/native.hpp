// Native compilation of a tape and native evaluation of one instance.
//
// compile_native_code picks the target this host runs (target.hpp), lowers
// the tape to the native IR, cuts it into segments of at most kSegmentNodes
// nodes, emits the segments in parallel on the thread pool with the
// target's code generator, lays them out at the target's code alignment in private memory that
// is written while read-write and then switched to read-execute (never both
// writable and executable), and makes the instruction cache coherent.
// A NativeCode is immutable and may be run by any number of threads at once,
// each with its own buffers; dropping it unmaps the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jit/host.hpp"
#include "jit/target.hpp"
#include "tape/tape.hpp"

namespace vantu {

// Why native compilation did not happen. Codegen carries its message;
// Unsupported means no registered target's code runs on this machine.
struct NativeError {
    enum class Kind { Codegen, Unsupported } kind = Kind::Unsupported;
    std::string message;
};

// The error's debug form: Codegen("message") or Unsupported.
std::string debug_form(const NativeError& e);

// A generated segment: void segment(double* work, const double* inputs,
// const HostContext* ctx).
using SegmentEntry = void (*)(double*, const double*, const HostContext*);

// Executable memory, unmapped when dropped.
class CodeMapping {
public:
    CodeMapping() = default;
    CodeMapping(void* start, std::size_t len) : start_(start), len_(len) {}
    ~CodeMapping();
    CodeMapping(CodeMapping&& other) noexcept;
    CodeMapping& operator=(CodeMapping&& other) noexcept;
    CodeMapping(const CodeMapping&) = delete;
    CodeMapping& operator=(const CodeMapping&) = delete;

    void* start() const { return start_; }
    std::size_t len() const { return len_; }

private:
    void* start_ = nullptr;
    std::size_t len_ = 0;
};

struct NativeCode {
    CodeMapping mapping;
    std::vector<SegmentEntry> entries;  // in execution order
    // Lane code for `lanes` instances at once (jit/lanes.hpp), when the
    // target has it on this machine (lanes 0: none): the same program over a
    // work array of work_len * lanes values and an input block of
    // input_width * lanes values, both in the lane layout.
    CodeMapping lane_mapping;
    std::vector<SegmentEntry> lane_entries;
    std::size_t lanes = 0;
    HostContext host;                   // kernel descriptors passed to every segment
    std::uint32_t input_width = 0;      // input values the code may read
    std::size_t work_len = 1;           // work values the code needs (at least 1)
    std::vector<Operand> outputs;

    std::size_t n_outputs() const { return outputs.size(); }
};

struct NativeCompile {
    std::unique_ptr<NativeCode> code;  // set on success
    std::optional<NativeError> error;  // set on failure
};

// Compiles `tape`, and its lane code for the lanes native_lanes gives. A
// malformed tape stops with an internal error as in the interpreter;
// failures to place the code in memory are Codegen errors.
NativeCompile compile_native_code(const Tape& tape);

// The lanes of the lane code compile_native_code builds for `target` now:
// the target's lane_width, capped by the environment variable
// VANTU_NATIVE_LANES when it holds a number: the widest power of two within
// it (0 or 1 turns lane code off; for measurements and for tracking down a
// difference).
std::size_t native_lanes(const Target& target);

// Machine code of a tape for `target`, laid out but not mapped: what
// compile_native_code places in memory. Builds on every host (encoders are
// portable).
struct NativeImage {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> entry_offsets;  // one per segment, multiples of the target's code alignment
    HostContext host;
    std::uint32_t input_width = 0;
    std::size_t work_len = 1;
    std::vector<std::size_t> segment_bytes;  // bytes per segment, before padding
};
// With `lanes` above 0, the target's lane code for that many lanes.
NativeImage build_native_image(const Tape& tape, const Target& target, std::size_t lanes = 0);

// One evaluation: `work` holds at least code.work_len values and `inputs` at
// least code.input_width ("buffers not prepared by this tape" otherwise);
// `out` exactly n_outputs ("output buffer of the wrong size"). A failure in
// a host function is raised here once its segment has returned.
void eval_native(const NativeCode& code, std::span<const double> inputs, std::span<double> work,
                 std::span<double> out);

// One run of the lane code over `lanes` instances: `inputs` is a block of
// at least input_width * lanes values and `work` of at least work_len *
// lanes, both in the lane layout; host failures are raised as by
// eval_native. The outputs stay in `work` and `inputs` (lane_outputs).
void eval_native_lanes(const NativeCode& code, std::span<const double> inputs, std::span<double> work);

// Output i of lane l after eval_native_lanes: out[l * n_outputs + i] for
// the first `count` lanes (out holds count * n_outputs values).
void lane_outputs(const NativeCode& code, std::span<const double> inputs, std::span<const double> work,
                  std::size_t count, std::span<double> out);

}  // namespace vantu
