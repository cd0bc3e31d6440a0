#include "frontend/routine_hooks.h"

namespace norvane::frontend {

namespace {

// In RoutineId order.
constexpr std::array<RoutineInfo, kRoutineCount> kRoutines{{
    {"forward_matvec", true, true},
    {"gradient_matvec", true, true},
    {"fused_gradient_matvec", true, true},
    {"fused_ls_os_gradient_matvec", true, true},
    {"fused_3param_gradient_matvec", true, true},
    {"extract_diagonal", true, true},
    {"update_params", true, false},
    {"update_noise", false, false},
    {"get_noise", false, true},
    {"get_noise_mode", false, false},
    {"get_noise_vector_ptr", false, false},
    {"get_diagonal_value", false, true},
    {"cross_matvec", true, true},
    {"extract_diagonal_test", true, true},
    {"fill_cross_covariance", true, true},
    {"kronecker_forward_matvec", true, true},
    {"kronecker_gradient_matvec", true, true},
    {"mixed_forward_matvec", true, true},
    {"mixed_fused_gradient_matvec", true, true},
    {"mixed_cross_matvec", true, true},
    {"mixed_extract_diagonal", true, true},
    {"mixed_materialize", true, false},
    {"get_params", true, true},
    {"describe", true, false},
}};

}  // namespace

const RoutineInfo& routine_info(RoutineId id) { return kRoutines[static_cast<std::size_t>(id)]; }

std::optional<RoutineId> routine_by_name(std::string_view name) {
    for (int i = 0; i < kRoutineCount; ++i)
        if (name == kRoutines[static_cast<std::size_t>(i)].name) return static_cast<RoutineId>(i);
    return std::nullopt;
}

RoutineHooks::Entry RoutineHooks::enter(RoutineId id) {
    const std::size_t i = index(id);
    Entry entry{Injection::none, ++counts_[i]};
    if (countdown_[i] > 0 && --countdown_[i] == 0) {
        entry.injection = armed_[i];
        armed_[i] = Injection::none;
    }
    return entry;
}

void RoutineHooks::record(RoutineId id, std::int64_t cols, std::int64_t nanoseconds) {
    ShapeRecord* r = nullptr;
    for (std::size_t i = 0; i < shape_count_ && !r; ++i)
        if (shapes_[i].routine == id && shapes_[i].cols == cols) r = &shapes_[i];
    if (!r && shape_count_ < kMaxShapes) {
        r = &shapes_[shape_count_++];
        *r = {id, cols, 0, 0};
    }
    if (!r) {
        r = &overflow_[index(id)];
        r->routine = id;
        r->cols = -1;
    }
    ++r->calls;
    r->nanoseconds += nanoseconds;
}

void RoutineHooks::reset_counts() {
    counts_.fill(0);
    shape_count_ = 0;
    overflow_.fill({});
}

void RoutineHooks::arm(RoutineId id, std::int64_t k, Injection injection) {
    countdown_[index(id)] = k;
    armed_[index(id)] = injection;
}

void RoutineHooks::clear() {
    countdown_.fill(0);
    armed_.fill(Injection::none);
}

}  // namespace norvane::frontend
