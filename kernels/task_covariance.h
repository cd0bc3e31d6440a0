// TaskCovariance: the learnable T x T task covariance of a multi-output model,
//
//   B = W W^T + diag(softplus(v)),   W: T x R (row-major W[t*R + r]), v: T raw values,
//
// with B and its eigen-decomposition kept on the host and the eigenvectors and
// eigenvalues copied to the device. B is formed in double precision in a numpy
// float64 array and decomposed by numpy.linalg.eigh, on the calling thread;
// the caller holds the interpreter lock. The decomposition also needs `torch`
// to be importable (callers' environments provide it; nothing of it is used).
#pragma once

#include <cstdint>

#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::task_covariance {

class TaskCovariance {
public:
    // Builds W from `seed` (every entry in [0.1, 0.5]), v = 0, then runs
    // update_eigendecomposition once. Refuses num_tasks < 1 and rank < 0.
    static Result<TaskCovariance> create(device::GpuContext ctx, std::int64_t num_tasks,
                                         std::int64_t rank, std::uint64_t seed);

    // Recomputes B from the current W and v; nothing else changes.
    Status update_B();
    // update_B, then B's eigen-decomposition into the host and device
    // eigenvector and eigenvalue buffers; sets has_eigendecomposition().
    Status update_eigendecomposition();

    std::int64_t num_tasks() const { return num_tasks_; }
    std::int64_t rank() const { return rank_; }
    // T x R, row-major; written in place by the owner's optimiser.
    float* W() { return W_.data(); }
    const float* W() const { return W_.data(); }
    // T raw diagonal values; written in place by the owner's optimiser.
    float* raw_diag() { return raw_diag_.data(); }
    const float* raw_diag() const { return raw_diag_.data(); }
    // T x T row-major B of the last update.
    const device::HostStagingBuffer<float>& B() const { return B_; }
    // T x T row-major, eigenvector k in column k; eigenvalues ascending.
    const device::HostStagingBuffer<float>& eigenvectors() const { return eigvecs_; }
    const device::HostStagingBuffer<float>& eigenvalues() const { return eigvals_; }
    const device::GpuBuffer<float>& eigenvectors_device() const { return eigvecs_dev_; }
    const device::GpuBuffer<float>& eigenvalues_device() const { return eigvals_dev_; }
    bool has_eigendecomposition() const { return has_eigen_; }

private:
    TaskCovariance() = default;

    // Steps shared by both updates: B into field B_ and, returned, the numpy
    // float64 T x T array it was rounded from.
    Result<jit::PyRef> form_B();

    std::int64_t num_tasks_ = 0;
    std::int64_t rank_ = 0;
    device::HostStagingBuffer<float> W_;
    device::HostStagingBuffer<float> raw_diag_;
    device::HostStagingBuffer<float> eigvecs_;
    device::HostStagingBuffer<float> eigvals_;
    device::HostStagingBuffer<float> B_;
    bool has_eigen_ = false;
    device::GpuBuffer<float> eigvecs_dev_;
    device::GpuBuffer<float> eigvals_dev_;
    device::GpuContext ctx_;
};

// Entry i of the seeded factor: h = ((i * 506952113) ^ seed) * 1103515245 + 12345
// (wrapping), u = (h & 0x7FFFFFFF) * 2^-31 in f32, W = fma(u, 0.4, 0.1).
float seeded_factor_entry(std::uint64_t i, std::uint64_t seed);

}  // namespace norvane::kernels::task_covariance
