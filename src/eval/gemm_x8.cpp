// The Gemm panel kernel on eight-lane vectors; this file alone is built with
// AVX-512F (never FMA), and runs only where the CPU has it.
#include "eval/gemm_panel.hpp"

namespace vantu {

#if defined(__x86_64__)
GemmPanelKernel gemm_panel_x8() { return make_gemm_panel_kernel<8, 6>(); }
#else
GemmPanelKernel gemm_panel_x8() { return {}; }
#endif

}  // namespace vantu
