#include "kernels/jit/prediction_dict.h"

#include <utility>

#include "kernels/jit/argument_checks.h"
#include "kernels/jit/binding_transfers.h"
#include "kernels/jit/prediction_stats.h"
#include "kernels/jit/py_result.h"
#include "kernels/jit/py_status.h"
#include "kernels/py_conversion.h"

namespace norvane::kernels::jit::prediction_dict {

namespace pr = py_result;
using binding_transfers::seconds;

Status require_finite_outputs(const PredictionOutputs& out, std::string_view function) {
    NORVANE_TRY(argument_checks::require_finite_result(out.mean.data(), out.n_test, function,
                                                       "predictive mean"));
    if (!out.has_variance) return Status();
    return argument_checks::require_finite_result(out.variance.data(), out.n_test, function,
                                                  "predictive variance");
}

Result<PyRef> prediction_result_dict(PyObject* numpy, PredictionOutputs& out,
                                     double love_root_s, bool skip_update, bool alpha_cache_used,
                                     bool prediction_cache_used, std::int64_t output_start_ns) {
    NORVANE_ASSIGN_OR_RETURN(PyRef dict, pr::new_dict());
    PyObject* d = dict.get();
    const std::int64_t n_test = out.n_test;
    NORVANE_ASSIGN_OR_RETURN(PyRef mean, py_conversion::bulk_copy_from_host_buffer(out.mean, n_test));
    NORVANE_TRY(pr::set_item(d, "mean", std::move(mean)));
    if (out.has_variance) {
        NORVANE_ASSIGN_OR_RETURN(PyRef variance,
                                 py_conversion::bulk_copy_from_host_buffer(out.variance, n_test));
        PyRef std_dev = PyRef::steal(PyObject_CallMethod(numpy, "sqrt", "O", variance.get()));
        if (!std_dev) return status_from_python_error();
        NORVANE_TRY(pr::set_item(d, "variance", std::move(variance)));
        NORVANE_TRY(pr::set_item(d, "std", std::move(std_dev)));
    } else {
        NORVANE_ASSIGN_OR_RETURN(PyRef variance, pr::float32_zeros(numpy, n_test));
        NORVANE_ASSIGN_OR_RETURN(PyRef std_dev, pr::float32_zeros(numpy, n_test));
        NORVANE_TRY(pr::set_item(d, "variance", std::move(variance)));
        NORVANE_TRY(pr::set_item(d, "std", std::move(std_dev)));
    }
    const PredictionStats& s = out.stats;
    NORVANE_TRY(pr::set_item(d, "alpha_time_s", pr::py_float(seconds(out.alpha_ns))));
    NORVANE_TRY(pr::set_item(d, "mean_time_s", pr::py_float(seconds(out.mean_ns))));
    NORVANE_TRY(pr::set_item(d, "variance_time_s", pr::py_float(seconds(out.variance_ns))));
    NORVANE_TRY(pr::set_item(d, "total_time_s", pr::py_float(seconds(out.total_ns))));
    NORVANE_TRY(pr::set_item(d, "love_root_time_s", pr::py_float(love_root_s)));
    NORVANE_TRY(pr::set_item(d, "exact_block_cols", pr::py_int(s.exact_block_cols)));
    NORVANE_TRY(pr::set_item(d, "exact_cross_mode", pr::py_int(s.exact_cross_mode)));
    NORVANE_TRY(pr::set_item(d, "exact_cg_block_count", pr::py_int(s.exact_cg_block_count)));
    NORVANE_TRY(pr::set_item(d, "exact_cg_total_iterations",
                             pr::py_int(s.exact_cg_total_iterations)));
    NORVANE_TRY(pr::set_item(d, "exact_cg_max_iterations", pr::py_int(s.exact_cg_max_iterations)));
    NORVANE_TRY(pr::set_item(d, "exact_alloc_time_s", pr::py_float(seconds(s.exact_alloc_ns))));
    NORVANE_TRY(pr::set_item(d, "exact_cross_time_s", pr::py_float(seconds(s.exact_cross_ns))));
    NORVANE_TRY(pr::set_item(d, "exact_diag_time_s", pr::py_float(seconds(s.exact_diag_ns))));
    NORVANE_TRY(pr::set_item(d, "exact_solve_time_s", pr::py_float(seconds(s.exact_solve_ns))));
    NORVANE_TRY(pr::set_item(d, "exact_post_time_s", pr::py_float(seconds(s.exact_post_ns))));
    NORVANE_TRY(pr::set_item(d, "love_alloc_time_s", pr::py_float(seconds(s.love_alloc_ns))));
    NORVANE_TRY(pr::set_item(d, "love_cross_time_s", pr::py_float(seconds(s.love_cross_ns))));
    NORVANE_TRY(pr::set_item(d, "love_diag_time_s", pr::py_float(seconds(s.love_diag_ns))));
    NORVANE_TRY(pr::set_item(d, "love_post_time_s", pr::py_float(seconds(s.love_post_ns))));
    NORVANE_TRY(pr::set_item(d, "love_cross_strategy", pr::py_int(s.love_cross_strategy)));
    NORVANE_TRY(pr::set_item(d, "love_cross_chunk_width", pr::py_int(s.love_cross_chunk_width)));
    NORVANE_TRY(pr::set_item(d, "provider_state_update_skipped", pr::py_bool(skip_update)));
    NORVANE_TRY(pr::set_item(d, "alpha_cache_used", pr::py_bool(alpha_cache_used)));
    NORVANE_TRY(pr::set_item(d, "love_root_cache_used", pr::py_bool(out.love_root_cache_used)));
    if (prediction_cache_used)
        NORVANE_TRY(pr::set_item(d, "prediction_cache_used", pr::py_bool(true)));
    NORVANE_TRY(pr::set_item(d, "output_copy_time_s",
                             pr::py_float(seconds(monotonic_ns() - output_start_ns))));
    return dict;
}

}  // namespace norvane::kernels::jit::prediction_dict
