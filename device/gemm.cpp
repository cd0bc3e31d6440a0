#include "device/gemm.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <limits>
#include <string>

#include "device/testing.h"

namespace norvane::device {

namespace {

// Products of fewer multiply-adds than this run on the calling thread. The
// BLAS would share smaller ones out among all the OpenMP threads (it does from
// 262,144 on), whose pieces then wait for one another by spinning: a few
// microseconds saved on a quiet machine, and on a host whose cores are taken
// by other processes, a wait for every thread to get a core, thousands of
// times per training iteration (the preconditioner's products, n x rank by
// rank x probes, are of this kind). 2^24 multiply-adds take about a
// millisecond on one core.
constexpr double kSharedProductMinMacs = 16777216.0;

// Runs `call` with the BLAS on the calling thread when the product is small;
// inside a parallel region it is there anyway.
template <class Call>
void with_blas_threads_for(double macs, Call&& call) {
    const int threads = omp_get_max_threads();
    const bool confine = macs < kSharedProductMinMacs && threads > 1 && !omp_in_parallel();
    if (confine) omp_set_num_threads(1);
    call();
    if (confine) omp_set_num_threads(threads);
}

}  // namespace

Status gemm(GpuContext& ctx, Transpose trans_a, Transpose trans_b, std::int64_t m,
            std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
            const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    if (!ctx.valid()) return Status::error("gemm: empty context handle");
    const bool ta = trans_a == Transpose::transpose;
    const bool tb = trans_b == Transpose::transpose;
    auto bad = [](const std::string& what) { return Status::error("gemm: invalid " + what); };
    if (m < 0 || n < 0 || k < 0)
        return bad("size (m=" + std::to_string(m) + ", n=" + std::to_string(n) +
                   ", k=" + std::to_string(k) + ")");
    if (lda < std::max<std::int64_t>(1, ta ? k : m)) return bad("lda " + std::to_string(lda));
    if (ldb < std::max<std::int64_t>(1, tb ? n : k)) return bad("ldb " + std::to_string(ldb));
    if (ldc < std::max<std::int64_t>(1, m)) return bad("ldc " + std::to_string(ldc));
    // The BLAS takes 32-bit sizes: what does not fit is refused, never narrowed.
    constexpr std::int64_t kMaxBlasInt = std::numeric_limits<blasint>::max();
    if (m > kMaxBlasInt || n > kMaxBlasInt || k > kMaxBlasInt || lda > kMaxBlasInt ||
        ldb > kMaxBlasInt || ldc > kMaxBlasInt)
        return Status::error("gemm: sizes above the BLAS's " + std::to_string(kMaxBlasInt) +
                             " (m=" + std::to_string(m) + ", n=" + std::to_string(n) +
                             ", k=" + std::to_string(k) + ", lda=" + std::to_string(lda) +
                             ", ldb=" + std::to_string(ldb) + ", ldc=" + std::to_string(ldc) + ")");
    if (detail::injected_failure(testing::Op::gemm))
        return Status::error("gemm: execution failed (injected failure)");
    if (m == 0 || n == 0) return {};
    if ((k > 0 && (!a || !b)) || !c) return bad("null matrix address");
    const double macs = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    with_blas_threads_for(macs, [&] {
        cblas_sgemm(CblasColMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                    static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k),
                    alpha, a, static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
                    static_cast<blasint>(ldc));
    });
    return {};
}

}  // namespace norvane::device
