// Test hooks of the reference front end: per-routine call counters, the calls
// and wall time of each routine by column count (the shapes of the products a
// caller asked for), and one-shot failure injection ("fail the k-th call",
// "return NaN on the k-th call"), kept per covariance object.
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
    get_params,
    describe,
};
inline constexpr int kRoutineCount = 24;

struct RoutineInfo {
    const char* name;
    bool fallible;       // takes an error record: can be made to fail
    bool float_outputs;  // writes or returns floats: can be made to return NaN
};

const RoutineInfo& routine_info(RoutineId id);
std::optional<RoutineId> routine_by_name(std::string_view name);

enum class Injection { none, fail, nan };

// The calls of one routine with one column count and their summed wall time.
struct ShapeRecord {
    RoutineId routine;
    std::int64_t cols;  // -1: the routine's calls with column counts past the table's room
    std::int64_t calls;
    std::int64_t nanoseconds;
};

class RoutineHooks {
public:
    struct Entry {
        Injection injection;
        std::int64_t call;  // 1-based count of this call since the last reset
    };

    // Counts a call of `id` and fires its armed injection when it is due.
    Entry enter(RoutineId id);
    std::int64_t count(RoutineId id) const { return counts_[index(id)]; }
    // Adds a call of `id` with `cols` columns that took `nanoseconds`; never
    // allocates. The table has room for kMaxShapes pairs of routine and
    // column count; a routine's calls with further column counts are summed
    // under column count -1.
    void record(RoutineId id, std::int64_t cols, std::int64_t nanoseconds);
    // f(const ShapeRecord&) for every pair with calls, in the order of their
    // first call, then the routines' entries of column count -1.
    template <class F>
    void each_shape(F&& f) const {
        for (std::size_t i = 0; i < shape_count_; ++i) f(shapes_[i]);
        for (const ShapeRecord& r : overflow_)
            if (r.calls > 0) f(r);
    }
    // Clears the call counts and the shapes.
    void reset_counts();
    // The k-th call from now (k >= 1) gets `injection`; replaces an armed one.
    void arm(RoutineId id, std::int64_t k, Injection injection);
    void clear();

private:
    static std::size_t index(RoutineId id) { return static_cast<std::size_t>(id); }

    std::array<std::int64_t, kRoutineCount> counts_{};
    std::array<std::int64_t, kRoutineCount> countdown_{};  // 0: nothing armed
    std::array<Injection, kRoutineCount> armed_{};
    static constexpr std::size_t kMaxShapes = 64;
    std::array<ShapeRecord, kMaxShapes> shapes_{};
    std::size_t shape_count_ = 0;
    std::array<ShapeRecord, kRoutineCount> overflow_{};  // by routine
};

}  // namespace norvane::frontend
