// PredictionCache: the model-dependent half of a single-output prediction
// (representer weights and, optionally, the LOVE inverse root) kept on the
// device between calls, and the registry through which Python reaches it.
//
// Python holds a record only as an integer handle. A handle is an opaque
// registry key, never an address: every use looks it up, so a handle that was
// never issued, was destroyed already or was made up is refused with a
// message instead of being dereferenced. Handles are never reused within a
// process, so a destroyed handle stays invalid even after new records exist.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "device/buffer.h"
#include "device/context.h"
#include "device/status.h"
#include "kernels/jit/erased_provider.h"
#include "kernels/jit/point_noise.h"

namespace norvane::kernels::jit {

// What a record's weights were computed for. Predictions compare what they
// are given with it, so that a cache never silently serves weights of another
// training set, other hyperparameters, noise or constant mean.
struct PredictionCacheOrigin {
    std::int64_t provider_ptr = 0;  // the generated covariance object
    std::int64_t x_ptr = 0;         // its training inputs
    // The hyperparameters the object held once preparation was done: read
    // through the description's get_params routine when it has one, else those
    // the preparing call loaded; empty when neither (then unknown).
    std::optional<std::vector<float>> params;
    // The provider's noise (its get_noise routine) once preparation was done.
    float noise = 0.0f;
    // Its per-point noise then: the noise mode and, when that is not 0, the n
    // values of its noise vector.
    PointNoise point_noise;
    // The constant mean subtracted before the weights were solved; empty when
    // the weights were uploaded from the caller (then unknown).
    std::optional<float> mean_offset;
    // What the provider's state made of its covariance once preparation was
    // done (covariance_probe), recorded when the description has no
    // get_params (else `params` are compared); empty otherwise.
    std::optional<std::vector<float>> covariance;
};

struct PredictionCache {
    device::GpuContext context;  // every buffer below lives on it
    bool context_owned = true;   // the record holds one reference to `context`
    device::GpuBuffer<float> alpha;      // n_train representer weights
    device::GpuBuffer<float> love_root;  // n_train x rank, column-major; one placeholder
                                         // value when has_love_root is false
    std::int64_t n_train = 0;
    std::int64_t rank = 0;  // 0 without a root
    bool has_love_root = false;
    PredictionCacheOrigin origin;

    PredictionCache() = default;
    PredictionCache(const PredictionCache&) = delete;
    PredictionCache& operator=(const PredictionCache&) = delete;
    // Releases the buffers, then the context reference.
    ~PredictionCache() { release(); }
    void release();
};

// Process-wide table of live records. The module functions hold the
// interpreter lock, but conversions inside a call may run arbitrary Python
// code (an object's __array__ or __index__), which may call back into the
// module; records are therefore shared: a prediction keeps its record alive
// even when that Python code destroys the handle meanwhile.
class PredictionCacheRegistry {
public:
    static PredictionCacheRegistry& instance();

    // A fresh non-zero handle that has never been issued before.
    std::int64_t reserve_handle();
    // Makes `record` live under a handle from reserve_handle().
    void insert(std::int64_t handle, std::shared_ptr<PredictionCache> record);
    // The live record of `handle`, or null.
    std::shared_ptr<PredictionCache> find(std::int64_t handle) const;
    // Removes `handle` and returns its record (null when not live).
    std::shared_ptr<PredictionCache> remove(std::int64_t handle);
    std::size_t live_count() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, std::shared_ptr<PredictionCache>> records_;
    std::uint64_t issued_ = 0;
    std::uint64_t salt_ = 0;
};

// Checks of a prediction's inputs against the record's origin; each fails
// with a message naming what differs.
// The description must name the same covariance object and training inputs.
Status check_cache_training_set(const PredictionCache& cache, std::int64_t n,
                                std::int64_t provider_ptr, std::int64_t x_ptr);
// Hyperparameters about to be loaded into the training provider (the first
// num_params values of `params`); refused when the record does not know its
// own (nothing to compare them with before the object changes).
Status check_cache_params(const PredictionCache& cache, const float* params,
                          std::int64_t num_params);
// The hyperparameters the training object holds (read through get_params),
// when the call predicts with them as they are; passes when the record does
// not know its own.
Status check_cache_held_params(const PredictionCache& cache, const std::vector<float>& held);
// The per-point noise the training object holds; no call sets it, so it is
// compared with and without the state update.
Status check_cache_point_noise(const PredictionCache& cache, const PointNoise& now);
// The noise the training provider computes the prediction with: the call's
// noise when it updates the provider's state, else the provider's own. Checked
// before the state changes.
Status check_cache_noise(const PredictionCache& cache, float provider_noise);
// The constant mean of the prediction; passes when the record does not know its own.
Status check_cache_mean_offset(const PredictionCache& cache, float mean_offset);

// A few values that the provider's current state determines, read through
// its routines without changing it and without its training inputs' address:
// the prior variance (get_diagonal_value) and the operator's product
// (forward_matvec) with a vector of ones and with the first unit vector, i.e.
// every row sum and the first column of the operator the weights are solved
// with. An object whose description has no get_params routine does not hand
// back its hyperparameters, so this is how a cache tells that they changed
// behind its back; a few values can miss a change, which the exact
// comparison of check_cache_held_params does not. Empty only without a
// training point.
Result<std::optional<std::vector<float>>> covariance_probe(ErasedJITProvider& provider,
                                                           device::GpuContext& ctx,
                                                           std::int64_t n);
// The provider's covariance as it stands (covariance_probe; empty when it
// could not be read) against the one the weights were computed with; refused
// when the record holds none (it was prepared from a description with
// get_params, whose hyperparameters it compares instead).
Status check_cache_covariance(const PredictionCache& cache,
                              const std::optional<std::vector<float>>& probe);

}  // namespace norvane::kernels::jit
