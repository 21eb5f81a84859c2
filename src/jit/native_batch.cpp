#include "jit/native_batch.hpp"

#include <algorithm>
#include <limits>

#include "eval/batch.hpp"
#include "eval/pool.hpp"
#include "jit/lanes.hpp"

namespace vantu {

void eval_many_native(const NativeCode& code, std::span<const double> inputs, std::size_t n_inputs,
                      std::vector<double>& out) {
    start_batch(inputs.size(), n_inputs, code.n_outputs(), out);
    eval_many_native(code, inputs, n_inputs, std::span<double>(out));
}

namespace {

// Instances [first, first + count) through the lane code, L at a time: each
// block's inputs interleaved into `block` (read_width values per lane, the
// ones past the instance's values NaN), the lane code over `work`, the outputs of its
// real lanes copied out. A block of fewer than L instances fills its other
// lanes with copies of its first instance.
void run_lane_blocks(const NativeCode& code, std::span<const double> inputs, std::size_t n_inputs,
                     std::size_t first, std::size_t count, std::span<double> out) {
    // An instance is max(n_inputs, 1) values, as in the scalar path.
    const std::size_t lanes = code.lanes, n_out = code.n_outputs(), width = std::max<std::size_t>(n_inputs, 1);
    const std::size_t read_width = std::max<std::size_t>(code.input_width, width);
    NativeBuffer work(code.work_len * lanes);
    std::vector<double> block(read_width * lanes, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < count; i += lanes) {
        const std::size_t n = std::min(lanes, count - i);
        to_lanes(inputs.subspan((first + i) * width, n * width), width, width, n, lanes, block);
        eval_native_lanes(code, block, work.span());
        lane_outputs(code, block, work.span(), n, out.subspan((first + i) * n_out, n * n_out));
    }
}

}  // namespace

void eval_many_native(const NativeCode& code, std::span<const double> inputs, std::size_t n_inputs,
                      std::span<double> out) {
    const std::size_t width = std::max<std::size_t>(n_inputs, 1);
    const std::size_t n_out = code.n_outputs();
    const std::size_t instances = batch_instances(inputs.size(), n_inputs, n_out, out.size());
    if (n_out == 0 || instances == 0) return;

    // A small batch runs on the calling thread as one chunk, as in the
    // interpreter.
    std::size_t chunk = instances < kParallelBatch ? instances : chunk_len(instances);
    if (code.lanes > 0) {
        // Whole blocks of lanes per chunk: only the last block of the batch
        // has padding lanes.
        chunk = (chunk + code.lanes - 1) / code.lanes * code.lanes;
        const std::size_t tasks = (instances + chunk - 1) / chunk;
        parallel_for(tasks, [&](std::size_t t) {
            const std::size_t first = t * chunk;
            run_lane_blocks(code, inputs, n_inputs, first, std::min(chunk, instances - first), out);
        });
        return;
    }

    const std::size_t read_width = std::max<std::size_t>(code.input_width, width);
    const std::size_t tasks = (instances + chunk - 1) / chunk;
    parallel_for(tasks, [&](std::size_t t) {
        const std::size_t first = t * chunk;
        const std::size_t count = std::min(chunk, instances - first);
        NativeBuffer work(code.work_len);
        std::span<const double> chunk_inputs = inputs.subspan(first * width, count * width);
        std::vector<double> padded;
        std::size_t stride = width;
        if (read_width != width) {
            padded.assign(count * read_width, std::numeric_limits<double>::quiet_NaN());
            for (std::size_t i = 0; i < count; ++i)
                std::copy_n(chunk_inputs.begin() + static_cast<std::ptrdiff_t>(i * width), width,
                            padded.begin() + static_cast<std::ptrdiff_t>(i * read_width));
            chunk_inputs = padded;
            stride = read_width;
        }
        for (std::size_t i = 0; i < count; ++i)
            eval_native(code, chunk_inputs.subspan(i * stride, stride), work.span(),
                        out.subspan((first + i) * n_out, n_out));
    });
}

}  // namespace vantu
