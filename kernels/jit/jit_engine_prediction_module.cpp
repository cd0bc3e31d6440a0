// Initialisation of the Python extension module `norvane_jit_engine_prediction`.
#include "kernels/jit/jit_engine_prediction_bindings.h"
#include "kernels/jit/py_module_init.h"

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_bindings;

NORVANE_ENGINE_MODULE(
    norvane_jit_engine_prediction,
    jit::entry<&b::benchmark_provider_ops_python>(
        "benchmark_provider_ops", "Benchmark generated provider matvec ops in isolation"),
    jit::entry<&b::prepare_prediction_cache_python>(
        "prepare_prediction_cache", "Prepare device-resident single-output prediction cache"),
    jit::entry<&b::predict_with_cache_python>(
        "predict_with_cache", "Predict with a device-resident single-output prediction cache"),
    jit::entry<&b::destroy_prediction_cache_python>(
        "destroy_prediction_cache", "Destroy a device-resident single-output prediction cache"))
