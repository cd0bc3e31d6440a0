#include "kernels/jit/prediction_cache.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <sstream>
#include <string>

namespace norvane::kernels::jit {

void PredictionCache::release() {
    // The buffers live on the context: they go first.
    alpha.reset();
    love_root.reset();
    if (context_owned) context.reset();
    context_owned = false;
}

PredictionCacheRegistry& PredictionCacheRegistry::instance() {
    // Never destroyed: records that Python never destroyed stay allocated
    // until the process ends, and nothing runs at exit in an order that might
    // outlive the device layer.
    static PredictionCacheRegistry* registry = new PredictionCacheRegistry;
    return *registry;
}

std::int64_t PredictionCacheRegistry::reserve_handle() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (issued_ == 0) {
        // The low bits vary per process so that a handle from another process
        // (or one typed in) is unlikely to name a live record here.
        std::random_device rd;
        salt_ = (static_cast<std::uint64_t>(rd()) ^
                 static_cast<std::uint64_t>(
                     std::chrono::steady_clock::now().time_since_epoch().count())) &
                0xFFFFFFu;
    }
    ++issued_;
    // The counter makes every handle distinct and non-zero; 2^39 records fit
    // before the value would leave the positive 64-bit range.
    return static_cast<std::int64_t>((issued_ << 24) | salt_);
}

void PredictionCacheRegistry::insert(std::int64_t handle,
                                     std::shared_ptr<PredictionCache> record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[handle] = std::move(record);
}

std::shared_ptr<PredictionCache> PredictionCacheRegistry::find(std::int64_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(handle);
    return it == records_.end() ? nullptr : it->second;
}

std::shared_ptr<PredictionCache> PredictionCacheRegistry::remove(std::int64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(handle);
    if (it == records_.end()) return nullptr;
    std::shared_ptr<PredictionCache> record = std::move(it->second);
    records_.erase(it);
    return record;
}

std::size_t PredictionCacheRegistry::live_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
}

namespace {

bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_value);
}

std::string show(float v) {
    std::ostringstream s;
    s.precision(9);
    s << v;
    return s.str();
}

}  // namespace

Status check_cache_training_set(const PredictionCache& cache, std::int64_t n,
                                std::int64_t provider_ptr, std::int64_t x_ptr) {
    if (n != cache.n_train) return Status::error("prediction cache n_train does not match provider");
    if (provider_ptr != cache.origin.provider_ptr || x_ptr != cache.origin.x_ptr)
        return Status::error(
            "prediction cache was prepared for another training set: the provider "
            "description's provider_ptr or x_ptr differs from the one the cache was prepared "
            "with");
    return Status();
}

Status check_cache_params(const PredictionCache& cache, const float* params,
                          std::int64_t num_params) {
    // The object's covariance could be compared only after params were
    // loaded into it, and without get_params it could not be put back.
    if (!cache.origin.params)
        return Status::error(
            "predict_with_cache: params cannot be checked against the prediction cache: it was "
            "prepared with skip_provider_state_update from a description without get_params, so "
            "it does not know the hyperparameters its weights were solved with; pass "
            "skip_provider_state_update=True to predict with the object's own hyperparameters "
            "(then compared through its covariance), or prepare the cache with params");
    const std::vector<float>& kept = *cache.origin.params;
    bool same = static_cast<std::int64_t>(kept.size()) == num_params;
    for (std::int64_t i = 0; same && i < num_params; ++i)
        same = same_value(kept[static_cast<std::size_t>(i)], params[i]);
    if (same) return Status();
    return Status::error(
        "prediction cache was prepared for other hyperparameters: params differ from those "
        "given to prepare_prediction_cache");
}

Status check_cache_held_params(const PredictionCache& cache, const std::vector<float>& held) {
    if (!cache.origin.params) return Status();
    if (same_values(*cache.origin.params, held)) return Status();
    return Status::error(
        "prediction cache was prepared for other hyperparameters: the provider holds others "
        "than those the cache was prepared with (get_params)");
}

Status check_cache_point_noise(const PredictionCache& cache, const PointNoise& now) {
    const PointNoise& kept = cache.origin.point_noise;
    if (now.mode != kept.mode)
        return Status::error("prediction cache was prepared with another per-point noise: the "
                             "provider's noise mode is " + std::to_string(now.mode) +
                             ", the cache was prepared with " + std::to_string(kept.mode));
    if (same_values(kept.values, now.values)) return Status();
    return Status::error(
        "prediction cache was prepared with another per-point noise: the provider's noise "
        "vector differs from the one the cache was prepared with");
}

Status check_cache_noise(const PredictionCache& cache, float provider_noise) {
    if (same_value(provider_noise, cache.origin.noise)) return Status();
    return Status::error("prediction cache was prepared with another noise: the provider's "
                         "noise is " + show(provider_noise) + ", the cache was prepared with " +
                         show(cache.origin.noise));
}

Status check_cache_mean_offset(const PredictionCache& cache, float mean_offset) {
    if (!cache.origin.mean_offset || same_value(mean_offset, *cache.origin.mean_offset))
        return Status();
    return Status::error("prediction cache was prepared with another mean_offset: got " +
                         show(mean_offset) + ", the cache was prepared with " +
                         show(*cache.origin.mean_offset));
}

Result<std::optional<std::vector<float>>> covariance_probe(ErasedJITProvider& provider,
                                                           device::GpuContext& ctx,
                                                           std::int64_t n) {
    using Probe = std::optional<std::vector<float>>;
    if (n < 1) return Probe();
    // V = [ones, e_0]: n x 2, column-major.
    const auto count = static_cast<std::size_t>(n);
    const std::size_t size = 2 * count;
    NORVANE_ASSIGN_OR_RETURN(auto v_host, ctx.alloc_host<float>(size));
    std::fill(v_host.data(), v_host.data() + count, 1.0f);
    std::fill(v_host.data() + count, v_host.data() + size, 0.0f);
    v_host.data()[count] = 1.0f;
    NORVANE_ASSIGN_OR_RETURN(auto v, ctx.alloc<float>(size));
    NORVANE_ASSIGN_OR_RETURN(auto product, ctx.alloc<float>(size));
    NORVANE_TRY(ctx.synchronize());
    NORVANE_TRY(ctx.copy_to_device(v.data(), v_host.data(), size));
    NORVANE_TRY(provider.forward_matvec(product.data(), v.data(), 2));
    std::vector<float> probe(size + 1);
    NORVANE_TRY(ctx.copy_to_host(probe.data() + 1, product.data(), size));
    NORVANE_TRY(ctx.synchronize());
    probe[0] = provider.get_diagonal_value();
    return Probe(std::move(probe));
}

Status check_cache_covariance(const PredictionCache& cache,
                              const std::optional<std::vector<float>>& probe) {
    if (!cache.origin.covariance)
        return Status::error(
            "predict_with_cache: with skip_provider_state_update the object's hyperparameters "
            "cannot be checked against the prediction cache: its description has no get_params, "
            "and the cache was prepared from a description that had one, so it recorded no "
            "covariance to compare; give the description its get_params, or pass "
            "skip_provider_state_update=False with params");
    if (probe && same_values(*cache.origin.covariance, *probe)) return Status();
    return Status::error(
        "prediction cache was prepared for other hyperparameters: the provider's covariance is "
        "no longer the one the cache was prepared with (its hyperparameters changed since)");
}

}  // namespace norvane::kernels::jit
