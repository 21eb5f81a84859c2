// Native code generation, for every registered target: the shape of the
// generated code (instructions, memory operations and host calls per IR
// node, counted from the GNU disassembler's listing of the image) and the
// compile throughput (IR nodes per second of build_native_image, against
// building the graph and compiling the tape), linear in size or not. Runs
// on any host (code is generated, not executed). Run by hand; never part
// of the tests.
//
// Built with -DVANTU_BENCH=ON as bench_jit_codegen:
//   build/<dir>/bench_jit_codegen
// The listings need objdump (x86-64) and aarch64-linux-gnu-objdump; a
// target whose disassembler is missing shows bytes per node only.
//
// Counts cover the whole image, prologues and epilogues included (a few
// instructions per segment of up to 1024 nodes). Memory operations are
// instructions with a memory operand (lea and prefetches apart): loads,
// stores, and on x86-64 arithmetic reading an operand from memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "jit/ir.hpp"
#include "jit/native.hpp"
#include "jit/target.hpp"
#include "tape/compile.hpp"

using namespace vantu;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Workload {
    std::string name;
    Graph g;
    std::vector<NodeId> outputs;
    std::vector<std::uint32_t> positions;

    NodeId in(const std::string& name) {
        positions.push_back(static_cast<std::uint32_t>(positions.size()));
        return g.input(name);
    }
    Tape tape() { return compile_tape(g, outputs, positions, positions.size()); }
};

// p(x) = c0 + x (c1 + x (c2 + ...)) with 1000 distinct coefficients.
void polynomial(Workload& w) {
    NodeId x = w.in("x");
    NodeId p = w.g.constant(1.0 / 1000.0);
    for (int k = 999; k >= 1; --k) p = w.g.add(w.g.mul(p, x), w.g.constant(1.0 / k));
    w.outputs.push_back(p);
}

// y = A x for a 64 x 64 input matrix: 64 dot products fused into one Gemv.
void gemv64(Workload& w) {
    std::vector<NodeId> a, x;
    for (int i = 0; i < 64 * 64; ++i) a.push_back(w.in("a" + std::to_string(i)));
    for (int i = 0; i < 64; ++i) x.push_back(w.in("x" + std::to_string(i)));
    for (int i = 0; i < 64; ++i) w.outputs.push_back(w.g.dot(std::span<const NodeId>(a).subspan(64 * i, 64), x));
}

// The right-hand side of a damped double pendulum with a driven cart.
void ode_rhs(Workload& w) {
    Graph& g = w.g;
    NodeId t1 = w.in("t1"), t2 = w.in("t2"), w1 = w.in("w1"), w2 = w.in("w2"), xc = w.in("x"), vc = w.in("v");
    NodeId m1 = w.in("m1"), m2 = w.in("m2"), l1 = w.in("l1"), l2 = w.in("l2"), grav = w.in("g"), c = w.in("c"),
           time = w.in("time");
    auto sub = [&](NodeId a, NodeId b) { return g.add(a, g.neg(b)); };
    auto div = [&](NodeId a, NodeId b) { return g.mul(a, g.powi(b, -1)); };
    NodeId d = sub(t1, t2);
    NodeId sd = g.unary(UnaryOp::Sin, d), cd = g.unary(UnaryOp::Cos, d);
    NodeId s1 = g.unary(UnaryOp::Sin, t1), s2 = g.unary(UnaryOp::Sin, t2);
    NodeId msum = g.add(m1, m2);
    NodeId den = sub(g.mul(msum, g.constant(2.0)), g.mul(m2, g.unary(UnaryOp::Cos, g.mul(g.constant(2.0), d))));
    NodeId w1s = g.mul(w1, w1), w2s = g.mul(w2, w2);
    NodeId num1 = sub(sub(g.mul(g.neg(grav), g.mul(g.mul(g.constant(2.0), msum), s1)),
                          g.mul(g.mul(m2, grav), g.unary(UnaryOp::Sin, sub(t1, g.mul(g.constant(2.0), t2))))),
                      g.mul(g.mul(g.constant(2.0), g.mul(sd, m2)), g.add(g.mul(w2s, l2), g.mul(g.mul(w1s, l1), cd))));
    NodeId num2 = g.mul(g.mul(g.constant(2.0), sd),
                        g.add(g.add(g.mul(w1s, g.mul(l1, msum)), g.mul(grav, g.mul(msum, g.unary(UnaryOp::Cos, t1)))),
                              g.mul(w2s, g.mul(l2, g.mul(m2, cd)))));
    NodeId force = g.mul(g.unary(UnaryOp::Tanh, sub(xc, g.unary(UnaryOp::Sin, time))), g.constant(-3.0));
    NodeId a1 = sub(div(num1, g.mul(l1, den)), g.mul(c, w1));
    NodeId a2 = sub(div(num2, g.mul(l2, den)), g.mul(c, w2));
    NodeId ac = sub(force, g.mul(c, g.mul(vc, g.unary(UnaryOp::Exp, g.mul(g.constant(-0.1), g.mul(vc, vc))))));
    w.outputs = {w1, w2, vc, a1, a2, ac, g.mul(s2, s1)};
}

// The 2-D Brusselator residual on an n x n periodic grid (two fields).
void brusselator(Workload& w, int n) {
    Graph& g = w.g;
    std::vector<NodeId> u, v;
    for (int i = 0; i < n * n; ++i) u.push_back(w.in("u" + std::to_string(i)));
    for (int i = 0; i < n * n; ++i) v.push_back(w.in("v" + std::to_string(i)));
    auto at = [&](std::vector<NodeId>& f, int i, int j) { return f[((i + n) % n) * n + (j + n) % n]; };
    auto lap = [&](std::vector<NodeId>& f, int i, int j) {
        NodeId s = g.add(g.add(at(f, i - 1, j), at(f, i + 1, j)), g.add(at(f, i, j - 1), at(f, i, j + 1)));
        return g.add(s, g.mul(g.constant(-4.0), at(f, i, j)));
    };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            NodeId uu = at(u, i, j), vv = at(v, i, j);
            NodeId uuv = g.mul(g.mul(uu, uu), vv);
            w.outputs.push_back(g.add(g.add(g.constant(1.0), uuv),
                                      g.add(g.mul(g.constant(-4.4), uu), g.mul(g.constant(0.02), lap(u, i, j)))));
            w.outputs.push_back(g.add(g.add(g.mul(g.constant(3.4), uu), g.neg(uuv)),
                                      g.mul(g.constant(0.02), lap(v, i, j))));
        }
}

// A random scalar graph of about `size` nodes over 8 inputs: arithmetic on
// recent values, with a host-called function now and then.
void random_graph(Workload& w, std::size_t size) {
    std::vector<NodeId> pool;
    for (int i = 0; i < 8; ++i) pool.push_back(w.in("x" + std::to_string(i)));
    std::uint64_t s = 88172645463325252ull;
    auto below = [&](std::uint64_t n) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s % n;
    };
    while (w.g.n_nodes() < size) {
        auto pick = [&] { return pool[pool.size() - 1 - below(std::min<std::size_t>(pool.size(), 16))]; };
        NodeId a = pick(), b = pick();
        switch (below(8)) {
            case 0: pool.push_back(w.g.unary(UnaryOp::Sin, a)); break;
            case 1: case 2: pool.push_back(w.g.mul(a, b)); break;
            case 3: pool.push_back(w.g.add(a, w.g.neg(b))); break;
            case 4: pool.push_back(w.g.mul(a, w.g.constant(static_cast<double>(below(1000)) * 0.01 + 0.5))); break;
            default: pool.push_back(w.g.add(a, b)); break;
        }
    }
    for (std::size_t i = pool.size() - 64; i < pool.size(); ++i) w.outputs.push_back(pool[i]);
}

struct Shape {
    std::size_t instructions = 0, memory = 0, calls = 0;
    bool listed = false;
};

// Disassembles an image with the target's objdump and counts the
// instructions of each segment from its entry to its return (a constant
// pool may follow the code).
Shape listing_shape(const Target& t, const NativeImage& image) {
    const std::vector<std::uint8_t>& bytes = image.bytes;
    Shape shape;
    const bool x86 = t.name == "x86_64";
    const char* tool = x86 ? "objdump -D -b binary -mi386:x86-64 -M att" : "aarch64-linux-gnu-objdump -D -b binary -maarch64";
    char path[] = "/tmp/vantu-codegen-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return shape;
    FILE* f = fdopen(fd, "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    std::string cmd = std::string(tool) + " " + path + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char line[512];
        bool counting = false;
        std::size_t next_entry = 0;
        while (std::fgets(line, sizeof line, p)) {
            std::string l(line);
            const std::size_t colon = l.find(':');
            if (colon == std::string::npos) continue;
            char* end = nullptr;
            const unsigned long long at = std::strtoull(l.c_str(), &end, 16);
            if (end != l.c_str() + colon) continue;
            if (next_entry < image.entry_offsets.size() && at >= image.entry_offsets[next_entry]) {
                counting = true;
                ++next_entry;
            }
            if (!counting) continue;
            // Instruction lines: "  addr:\tbytes\tmnemonic operands".
            const std::size_t tab1 = l.find('\t'), tab2 = tab1 == std::string::npos ? tab1 : l.find('\t', tab1 + 1);
            if (tab2 == std::string::npos) continue;
            std::string ins = l.substr(tab2 + 1);
            const std::string mnem = ins.substr(0, ins.find_first_of(" \t\n"));
            if (mnem.empty() || mnem == "int3" || mnem == "udf" || mnem == ".inst" || mnem == "(bad)") continue;
            shape.listed = true;
            ++shape.instructions;
            if (mnem == "call" || mnem == "blr") ++shape.calls;
            if (mnem == "ret") counting = false;
            if (x86) {
                if (ins.find("(%") != std::string::npos && mnem != "lea") ++shape.memory;
            } else if ((mnem.rfind("ld", 0) == 0 || mnem.rfind("st", 0) == 0) && ins.find('[') != std::string::npos) {
                ++shape.memory;
            }
        }
        pclose(p);
    }
    std::remove(path);
    return shape;
}

void report_shape(Workload& w) {
    Tape tape = w.tape();
    const double nodes = static_cast<double>(lower_to_ir(tape).nodes.size());
    std::printf("%-32s %8.0f IR nodes\n", w.name.c_str(), nodes);
    for (const Target* t : targets()) {
        NativeImage image = build_native_image(tape, *t);
        Shape s = listing_shape(*t, image);
        std::printf("  %-8s %6.2f bytes", std::string(t->name).c_str(), static_cast<double>(image.bytes.size()) / nodes);
        if (s.listed)
            std::printf("  %5.2f instructions  %5.2f memory ops  %5.3f calls", s.instructions / nodes,
                        s.memory / nodes, s.calls / nodes);
        std::printf("  per node\n");
    }
}

void report_throughput(std::size_t size) {
    Workload w;
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    random_graph(w, size);
    const double graph_cpu = cpu_seconds() - c0;
    c0 = cpu_seconds();
    Tape tape = w.tape();
    const double tape_cpu = cpu_seconds() - c0;
    const double nodes = static_cast<double>(lower_to_ir(tape).nodes.size());
    std::printf("random graph of %8zu nodes, %8.0f IR nodes: graph %6.1f ms, tape %6.1f ms (cpu)\n", w.g.n_nodes(), nodes,
                graph_cpu * 1e3, tape_cpu * 1e3);
    for (const Target* t : targets()) {
        double best_cpu = 1e30, best_wall = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            c0 = cpu_seconds();
            t0 = std::chrono::steady_clock::now();
            NativeImage image = build_native_image(tape, *t);
            best_wall = std::min(best_wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            best_cpu = std::min(best_cpu, cpu_seconds() - c0);
        }
        std::printf("  %-8s native image %7.1f ms cpu (%5.2f M nodes/s per core), %7.1f ms wall\n",
                    std::string(t->name).c_str(), best_cpu * 1e3, nodes / best_cpu / 1e6, best_wall * 1e3);
    }
    if (host_target() != nullptr) {
        c0 = cpu_seconds();
        NativeCompile c = compile_native_code(tape);
        std::printf("  compile_native_code on this host: %7.1f ms cpu%s\n", (cpu_seconds() - c0) * 1e3,
                    c.code ? "" : " (failed)");
    }
}

}  // namespace

int main() {
    std::printf("-- code shape --\n");
    {
        Workload w;
        w.name = "polynomial of 1000 terms";
        polynomial(w);
        report_shape(w);
    }
    {
        Workload w;
        w.name = "gemv 64x64";
        gemv64(w);
        report_shape(w);
    }
    {
        Workload w;
        w.name = "ODE right-hand side";
        ode_rhs(w);
        report_shape(w);
    }
    {
        Workload w;
        w.name = "Brusselator residual, N = 128";
        brusselator(w, 128);
        report_shape(w);
    }
    std::printf("-- compile throughput --\n");
    for (std::size_t size : {std::size_t{10'000}, std::size_t{100'000}, std::size_t{1'000'000}}) report_throughput(size);
    return 0;
}
