// CategoricalCorrelationState: the categorical inputs of a mixed model — level
// counts and kernel types per variable, the flat parameter layout, the packed
// correlation matrices (host and device copies) and the training points'
// codes on the device.
//
// Packed matrix layout (corr_host, corr_device and every gradient block):
// variable v's L_v x L_v row-major matrix starts at matrix_offsets[v], the
// matrices following one another without gaps (total_matrix_size = sum L_v^2).
// Code layout: the code of training point i for variable v at v * n + i.
// Flat parameters: variable v's run starts at param_offsets[v]
// (categorical_kernel::param_count values).
#pragma once

#include <cstdint>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"

namespace norvane::kernels {

class CategoricalCorrelationState {
public:
    // Lays the variables out, allocates every buffer and uploads the offsets,
    // the level counts and, as the matrices, identities (each variable's
    // L x L identity: a one-level variable's matrix is then already its
    // exact [[1]]). Refuses level counts below 1 or above 2^31 - 1, fewer
    // kernel types than levels, and sizes that overflow 64 bits. The state
    // takes its own reference to `ctx`.
    static Result<CategoricalCorrelationState> create(const device::GpuContext& ctx,
                                                        std::vector<std::int64_t> levels,
                                                        std::vector<std::int64_t> kernel_types,
                                                        std::int64_t n);

    CategoricalCorrelationState(CategoricalCorrelationState&&) noexcept = default;
    CategoricalCorrelationState& operator=(CategoricalCorrelationState&&) noexcept = default;
    CategoricalCorrelationState(const CategoricalCorrelationState&) = delete;
    CategoricalCorrelationState& operator=(const CategoricalCorrelationState&) = delete;

    // Copies n * num_cat_vars codes (code layout) into codes_device; waits.
    Status upload_categorical_data(const device::HostStagingBuffer<std::int32_t>& codes);

    // Recomputes every matrix from the constrained flat vector p
    // (total_cat_params values) into corr_host, copies it to corr_device and
    // waits.
    Status update_correlation_matrices(const float* p);

    // Writes total_cat_params blocks of total_matrix_size values into `out`:
    // block h holds dC_v/dp_h in the place of the variable v owning h and the
    // current matrices of every other variable. `p` must be the vector last
    // given to update_correlation_matrices.
    void compute_all_gradient_correlations(float* out, const float* p);

    device::GpuContext ctx;
    std::int64_t num_cat_vars = 0;
    std::int64_t n = 0;
    std::vector<std::int64_t> levels;
    std::vector<std::int64_t> kernel_types;
    std::vector<std::int64_t> param_offsets;
    std::int64_t total_cat_params = 0;
    std::vector<std::int64_t> matrix_offsets;
    std::int64_t total_matrix_size = 0;
    device::GpuBuffer<std::int32_t> codes_device;   // n * num_cat_vars
    device::GpuBuffer<float> corr_device;           // total_matrix_size
    device::GpuBuffer<std::int32_t> offsets_device; // num_cat_vars
    device::GpuBuffer<std::int32_t> levels_device;  // num_cat_vars
    device::HostStagingBuffer<float> corr_host;     // total_matrix_size
    device::HostStagingBuffer<float> scratch_host;  // 2 * (max L_v)^2

private:
    CategoricalCorrelationState() = default;
};

}  // namespace norvane::kernels
