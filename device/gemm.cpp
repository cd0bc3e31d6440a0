#include "device/gemm.h"

#include <cblas.h>

#include <algorithm>
#include <limits>
#include <string>

#include "device/testing.h"

namespace norvane::device {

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
    cblas_sgemm(CblasColMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
                static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c,
                static_cast<blasint>(ldc));
    return {};
}

}  // namespace norvane::device
