// The Gemm panel kernel on four-lane vectors; this file alone is built with
// AVX2 (never FMA), and runs only where the CPU has it.
#include "eval/gemm_panel.hpp"

namespace vantu {

#if defined(__x86_64__)
GemmPanelKernel gemm_panel_x4() { return make_gemm_panel_kernel<4, 3>(); }
#else
GemmPanelKernel gemm_panel_x4() { return {}; }
#endif

}  // namespace vantu
