// The flat categorical parameter vector of a mixed model, read against its
// CategoricalCorrelationState: raw (unconstrained) values are what the
// optimiser moves, constrained values are what the correlation kernels read.
//
// Transforms, both with the threshold 20 compared strictly:
//   angle (types 2 and 3, the first L(L-1)/2 values of type 4): pi * sigmoid(x)
//   every other value: softplus(x), log(1 + exp(x)) with the sum in f32
// Every exponential is categorical_kernel::clamped_exp.
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/categorical_state.h"

namespace norvane::kernels::jit::jit_categorical_params {

struct CatParamLocalInfo {
    std::int64_t kernel_type;
    std::int64_t levels;
    std::int64_t local_index;
};

// Owner of flat index `index`: its variable's kernel type and level count, and
// the index within that variable's run. (2, 0, 0) for an index past the end
// or a state without variables.
CatParamLocalInfo _cat_param_local_info(const CategoricalCorrelationState& state,
                                        std::int64_t index);

// True when the value at `info` is a hypersphere angle.
bool is_angle(const CatParamLocalInfo& info);

// The constrained value of raw[index] (index < raw.size()).
float constrained_cat_param(const CategoricalCorrelationState& state,
                            const std::vector<float>& raw, std::int64_t index);

// d constrained / d raw at raw[index]: pi * s * (1 - s) for an angle, s for a
// positive value, with s the sigmoid of the raw value.
float cat_chain_derivative_for_param(const CategoricalCorrelationState& state,
                                     const std::vector<float>& raw, std::int64_t index);

}  // namespace norvane::kernels::jit::jit_categorical_params
