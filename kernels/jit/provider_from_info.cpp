#include "kernels/jit/provider_from_info.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/jit_engine_binding_helpers.h"

namespace norvane::kernels::jit {

namespace h = jit_engine_binding_helpers;

namespace {

// An entry address is a positive integer; 0 and negative values are never
// called.
Status null_routine(std::string_view key, std::int64_t address = 0) {
    return Status::error("provider description: routine '" + std::string(key) +
                         "' has the entry address " + std::to_string(address) +
                         (address == 0 ? "" : " (entry addresses are positive)"));
}

template <class Fn>
Fn as_routine(std::int64_t address) {
    return reinterpret_cast<Fn>(static_cast<std::uintptr_t>(address));
}

// A required routine: present and positive ("provider description: routine
// '<key>' has the entry address 0").
template <class Fn>
Result<Fn> required_routine(PyObject* info, std::string_view key) {
    NORVANE_ASSIGN_OR_RETURN(std::int64_t address, h::info_int(info, key));
    if (address <= 0) return null_routine(key, address);
    return as_routine<Fn>(address);
}

// An optional routine: null when absent. `zero_is_absent` tells whether an
// address of 0 reads as absent or is refused.
template <class Fn>
Result<Fn> optional_routine(PyObject* info, std::string_view key, bool zero_is_absent) {
    NORVANE_ASSIGN_OR_RETURN(std::optional<std::int64_t> address,
                             h::info_optional_int(info, key));
    if (!address) return Fn{nullptr};
    if (*address == 0) {
        if (zero_is_absent) return Fn{nullptr};
        return null_routine(key);
    }
    if (*address < 0) return null_routine(key, *address);
    return as_routine<Fn>(*address);
}

std::string hex_address(std::int64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(static_cast<std::uint64_t>(address)));
    return text;
}

// "provider description: '<key>' is <stated>, but its covariance object <has>".
Status disagrees(std::string_view key, const std::string& stated, const std::string& has) {
    return Status::error("provider description: '" + std::string(key) + "' is " + stated +
                         ", but its covariance object " + has);
}

// Asks the object behind the description what it is, through the optional
// "describe" routine (kernels/jit/routine_error.h), and refuses the first
// field that the description states otherwise. `dim` is the description's
// "dim", when it has one. Without the routine the description is trusted.
// Returns the object's input dimension (empty without the routine).
Result<std::optional<std::int64_t>> check_against_object(PyObject* info,
                                                         const ErasedJITProviderParts& p,
                                                         std::optional<std::int64_t> dim) {
    NORVANE_ASSIGN_OR_RETURN(DescribeFn describe,
                             optional_routine<DescribeFn>(info, "describe", true));
    if (describe == nullptr) return std::optional<std::int64_t>();
    NorvaneProviderShape shape{};
    NORVANE_TRY(call_routine(describe, p.provider_ptr, &shape));
    if (p.n != shape.n)
        return disagrees("n", std::to_string(p.n),
                         "has " + std::to_string(shape.n) + " points");
    if (p.num_gradient_params != shape.num_gradient_params)
        return disagrees("num_gradient_params", std::to_string(p.num_gradient_params),
                         "has " + std::to_string(shape.num_gradient_params) + " hyperparameters");
    // An x_ptr of 0 states no inputs: nothing reads through it (the training
    // reader takes "x_host" in its place, and the noise model that reads the
    // inputs refuses it).
    const auto x_ptr = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p.x_ptr));
    if (x_ptr != 0 && x_ptr != shape.x_ptr)
        return disagrees("x_ptr", hex_address(x_ptr),
                         "has its training inputs at " + hex_address(shape.x_ptr));
    if (dim && *dim != shape.dim)
        return disagrees("dim", std::to_string(*dim),
                         "has " + std::to_string(shape.dim) +
                             (shape.dim == 1 ? " input dimension" : " input dimensions"));
    return std::optional<std::int64_t>(shape.dim);
}

Result<ProviderDescription> read_keys(PyObject* info, ProviderReader reader) {
    const bool training = reader == ProviderReader::training;
    const bool multi_output = reader == ProviderReader::multi_output;
    const bool mixed = reader == ProviderReader::mixed;
    const bool lmc = reader == ProviderReader::lmc;
    const bool single_mixed_training = reader == ProviderReader::mixed_single_output_training;
    const bool single_mixed_prediction = reader == ProviderReader::mixed_single_output_prediction;
    // The single-output mixed functions read twelve keys only: no flags and
    // none of the continuous product routines.
    const bool twelve_keys = single_mixed_training || single_mixed_prediction;
    ProviderDescription d;
    ErasedJITProviderParts& p = d.parts;

    NORVANE_ASSIGN_OR_RETURN(p.provider_ptr, h::info_int(info, "provider_ptr"));
    NORVANE_ASSIGN_OR_RETURN(p.n, h::info_int(info, "n"));
    NORVANE_TRY(argument_checks::require_not_negative(p.n, "provider description", "'n'"));
    if (training) {
        NORVANE_ASSIGN_OR_RETURN(std::optional<std::int64_t> dim,
                                 h::info_optional_int(info, "dim"));
        d.dim = dim.value_or(0);
    }
    NORVANE_ASSIGN_OR_RETURN(p.num_gradient_params, h::info_int(info, "num_gradient_params"));
    NORVANE_TRY(argument_checks::require_not_negative(p.num_gradient_params, "provider description",
                                                     "'num_gradient_params'"));
    if (!twelve_keys) {
        NORVANE_ASSIGN_OR_RETURN(p.supports_fused_gradient,
                                 h::info_truth(info, "supports_fused_gradient"));
        NORVANE_ASSIGN_OR_RETURN(p.supports_fused_ls_os,
                                 h::info_truth(info, "supports_fused_ls_os"));
        NORVANE_ASSIGN_OR_RETURN(p.supports_fused_3param,
                                 h::info_truth(info, "supports_fused_3param"));
    }
    NORVANE_ASSIGN_OR_RETURN(std::int64_t x_ptr, h::info_int(info, "x_ptr"));
    if (x_ptr < 0)
        return Status::error(
            "provider description: 'x_ptr' must be an address (0 for none), "
            "an integer not below 0, got " +
            std::to_string(x_ptr));
    p.x_ptr = reinterpret_cast<float*>(static_cast<std::uintptr_t>(x_ptr));

    if (!twelve_keys) {
        NORVANE_ASSIGN_OR_RETURN(p.forward_matvec,
                                 required_routine<ForwardMatvecFn>(info, "forward_matvec"));
        NORVANE_ASSIGN_OR_RETURN(p.gradient_matvec,
                                 required_routine<GradientMatvecFn>(info, "gradient_matvec"));
        NORVANE_ASSIGN_OR_RETURN(
            p.fused_gradient_matvec,
            required_routine<FusedGradientMatvecFn>(info, "fused_gradient_matvec"));
        NORVANE_ASSIGN_OR_RETURN(
            p.fused_ls_os_gradient_matvec,
            required_routine<FusedLsOsGradientMatvecFn>(info, "fused_ls_os_gradient_matvec"));
        NORVANE_ASSIGN_OR_RETURN(
            p.fused_3param_gradient_matvec,
            required_routine<Fused3ParamGradientMatvecFn>(info, "fused_3param_gradient_matvec"));
    }
    NORVANE_ASSIGN_OR_RETURN(p.extract_diagonal,
                             required_routine<ExtractDiagonalFn>(info, "extract_diagonal"));
    NORVANE_ASSIGN_OR_RETURN(p.update_params,
                             required_routine<UpdateParamsFn>(info, "update_params"));
    NORVANE_ASSIGN_OR_RETURN(p.update_noise, required_routine<UpdateNoiseFn>(info, "update_noise"));
    NORVANE_ASSIGN_OR_RETURN(p.get_noise, required_routine<GetNoiseFn>(info, "get_noise"));
    NORVANE_ASSIGN_OR_RETURN(p.get_params,
                             optional_routine<GetParamsFn>(info, "get_params", true));
    if (lmc) {
        NORVANE_ASSIGN_OR_RETURN(p.get_diagonal_value,
                                 required_routine<GetDiagonalValueFn>(info, "get_diagonal_value"));
        return d;
    }
    if (!multi_output && !mixed && !twelve_keys) {
        NORVANE_ASSIGN_OR_RETURN(p.get_noise_mode,
                                 optional_routine<GetNoiseModeFn>(info, "get_noise_mode", true));
        NORVANE_ASSIGN_OR_RETURN(
            p.get_noise_vector_ptr,
            optional_routine<GetNoiseVectorPtrFn>(info, "get_noise_vector_ptr", true));
    }
    NORVANE_ASSIGN_OR_RETURN(p.get_diagonal_value,
                             required_routine<GetDiagonalValueFn>(info, "get_diagonal_value"));
    if (mixed || twelve_keys) {
        NORVANE_ASSIGN_OR_RETURN(
            p.mixed_forward_matvec,
            required_routine<MixedForwardMatvecFn>(info, "mixed_forward_matvec"));
        if (!single_mixed_prediction) {
            NORVANE_ASSIGN_OR_RETURN(p.mixed_fused_gradient_matvec,
                                     required_routine<MixedFusedGradientMatvecFn>(
                                         info, "mixed_fused_gradient_matvec"));
        }
        if (!single_mixed_training) {
            NORVANE_ASSIGN_OR_RETURN(
                p.mixed_cross_matvec,
                required_routine<MixedCrossMatvecFn>(info, "mixed_cross_matvec"));
        }
        if (mixed) {
            NORVANE_ASSIGN_OR_RETURN(
                p.mixed_extract_diagonal,
                required_routine<MixedExtractDiagonalFn>(info, "mixed_extract_diagonal"));
        }
        NORVANE_ASSIGN_OR_RETURN(p.mixed_materialize,
                                 required_routine<MixedMaterializeFn>(info, "mixed_materialize"));
        return d;
    }

    if (training) {
        NORVANE_ASSIGN_OR_RETURN(std::optional<std::int64_t> groups,
                                 h::info_optional_int(info, "noise_group_ptr"));
        d.noise_group_ptr = groups.value_or(0);
        NORVANE_ASSIGN_OR_RETURN(std::optional<std::int64_t> num_groups,
                                 h::info_optional_int(info, "num_noise_groups"));
        d.num_noise_groups = num_groups.value_or(0);
        return d;
    }

    NORVANE_ASSIGN_OR_RETURN(p.cross_matvec,
                             optional_routine<CrossMatvecFn>(info, "cross_matvec", false));
    NORVANE_ASSIGN_OR_RETURN(
        p.extract_diagonal_test,
        optional_routine<ExtractDiagonalTestFn>(info, "extract_diagonal_test", false));
    if (multi_output) {
        NORVANE_ASSIGN_OR_RETURN(
            p.kronecker_forward_matvec,
            optional_routine<KroneckerForwardMatvecFn>(info, "kronecker_forward_matvec", false));
        NORVANE_ASSIGN_OR_RETURN(p.kronecker_gradient_matvec,
                                 optional_routine<KroneckerGradientMatvecFn>(
                                     info, "kronecker_gradient_matvec", false));
        return d;
    }
    NORVANE_ASSIGN_OR_RETURN(
        p.fill_cross_covariance,
        optional_routine<FillCrossCovarianceFn>(info, "fill_cross_covariance", false));
    // The cross product and the test diagonal serve together or not at all.
    if (p.cross_matvec == nullptr || p.extract_diagonal_test == nullptr) {
        p.cross_matvec = nullptr;
        p.extract_diagonal_test = nullptr;
    }
    return d;
}

}  // namespace

Result<ProviderDescription> read_provider_description(PyObject* info, ProviderReader reader) {
    NORVANE_ASSIGN_OR_RETURN(ProviderDescription d, read_keys(info, reader));
    // Every reader checks "dim" when the description has one; only the
    // training reader keeps it.
    NORVANE_ASSIGN_OR_RETURN(const std::optional<std::int64_t> dim,
                             h::info_optional_int(info, "dim"));
    NORVANE_ASSIGN_OR_RETURN(const std::optional<std::int64_t> object_dim,
                             check_against_object(info, d.parts, dim));
    d.input_dim = dim ? dim : object_dim;
    return d;
}

}  // namespace norvane::kernels::jit
