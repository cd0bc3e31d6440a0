// Test hooks of the reference front end: per-routine call counters and
// one-shot failure injection ("fail the k-th call", "return NaN on the k-th
// call"), kept per covariance object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane::frontend {

enum class RoutineId : int {
    forward_matvec,
    gradient_matvec,
    fused_gradient_matvec,
    fused_ls_os_gradient_matvec,
    fused_3param_gradient_matvec,
    extract_diagonal,
    update_params,
    update_noise,
    get_noise,
    get_noise_mode,
    get_noise_vector_ptr,
    get_diagonal_value,
    cross_matvec,
    extract_diagonal_test,
    fill_cross_covariance,
    kronecker_forward_matvec,
    kronecker_gradient_matvec,
    mixed_forward_matvec,
    mixed_fused_gradient_matvec,
    mixed_cross_matvec,
    mixed_extract_diagonal,
    mixed_materialize,
};
inline constexpr int kRoutineCount = 22;

struct RoutineInfo {
    const char* name;
    bool fallible;       // takes an error record: can be made to fail
    bool float_outputs;  // writes or returns floats: can be made to return NaN
};

const RoutineInfo& routine_info(RoutineId id);
std::optional<RoutineId> routine_by_name(std::string_view name);

enum class Injection { none, fail, nan };

class RoutineHooks {
public:
    struct Entry {
        Injection injection;
        std::int64_t call;  // 1-based count of this call since the last reset
    };

    // Counts a call of `id` and fires its armed injection when it is due.
    Entry enter(RoutineId id);
    std::int64_t count(RoutineId id) const { return counts_[index(id)]; }
    void reset_counts() { counts_.fill(0); }
    // The k-th call from now (k >= 1) gets `injection`; replaces an armed one.
    void arm(RoutineId id, std::int64_t k, Injection injection);
    void clear();

private:
    static std::size_t index(RoutineId id) { return static_cast<std::size_t>(id); }

    std::array<std::int64_t, kRoutineCount> counts_{};
    std::array<std::int64_t, kRoutineCount> countdown_{};  // 0: nothing armed
    std::array<Injection, kRoutineCount> armed_{};
};

}  // namespace norvane::frontend
