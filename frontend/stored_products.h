// Products with a stored dense covariance K (n x n, float32, column-major):
// the forward product with a skinny block and the fused gradient products,
// each reading K once per call.
#pragma once

#include <cstdint>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "device/status.h"

namespace norvane::frontend {

// Memory for a stored n x n float32 matrix, zeroed. The products stream it
// from memory on every call, so it is placed for that: aligned to 2 MiB and
// advised for transparent huge pages before anything touches it (in the
// kernel's "madvise" mode only memory that asks gets them; 4 KiB pages cost
// the stream a TLB miss every 1,024 floats and stop the hardware prefetchers
// at every page boundary). Where huge pages are not available the advice is
// ignored and the matrix works on ordinary pages.
class StoredMatrix {
public:
    StoredMatrix() = default;
    ~StoredMatrix() { release(); }
    StoredMatrix(StoredMatrix&& other) noexcept { *this = std::move(other); }
    StoredMatrix& operator=(StoredMatrix&& other) noexcept;
    StoredMatrix(const StoredMatrix&) = delete;
    StoredMatrix& operator=(const StoredMatrix&) = delete;

    // n x n zeros (none for n = 0); the error names the size when the
    // matrix is too large for the address space or the memory.
    static Result<StoredMatrix> allocate(std::int64_t n);

    float* data() { return data_; }
    const float* data() const { return data_; }
    bool empty() const { return data_ == nullptr; }
    void clear() { release(); }

private:
    void release();

    float* data_ = nullptr;
    void* mapping_ = nullptr;  // the whole mapping, from before the alignment
    std::size_t mapped_ = 0;
};

// C (n x cols, ld n) = alpha * K * B for B n x cols (ld n).
void skinny_product(std::int64_t n, std::int64_t cols, float alpha, const float* k, const float* b,
                    float* c);

// The same for a symmetric K, reading its lower triangle once. `workspace`
// is the caller's, grown as needed and kept between calls; the error is an
// allocation failure.
Status symmetric_product(std::int64_t n, std::int64_t cols, float alpha, const float* k,
                         const float* b, float* c, std::vector<float>& workspace);

// One output of a pass over the stored matrix: out = scale * (K .* S) * B,
// where S holds the squared scaled differences of dimension `dim_index` (all
// dimensions summed when it is -1) for a lengthscale derivative, and S = 1
// when `squared` is false.
struct StreamTarget {
    float* out;
    float scale;
    bool squared;
    std::int64_t dim_index;
};

// Every target's product with B (n x cols, ld n) in one pass over K's lower
// triangle (per 64 right-hand sides), with zt (dim x n) the training points
// scaled by the inverse lengthscales. K must be symmetric. `workspace` as for
// symmetric_product.
Status stream_products(std::int64_t n, std::int64_t dim, const float* zt, const float* k,
                       const float* b, std::int64_t cols, std::span<const StreamTarget> targets,
                       std::vector<float>& workspace);

}  // namespace norvane::frontend
