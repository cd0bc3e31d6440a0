#include "kernels/jit/single_rhs_solve.h"

#include "kernels/kernel_args.h"

namespace norvane::kernels::jit::single_rhs_detail {

NORVANE_FMA_CLONES
float cg_step(float a, const float* p, const float* ap, float* x, float* r, std::int64_t n) {
    float rr = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = std::fma(a, p[i], x[i]);
        r[i] = std::fma(-a, ap[i], r[i]);
        rr = std::fma(r[i], r[i], rr);
    }
    return rr;
}

NORVANE_FMA_CLONES
void cg_direction(float beta, const float* r, float* p, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) p[i] = std::fma(beta, p[i], r[i]);
}

}  // namespace norvane::kernels::jit::single_rhs_detail
