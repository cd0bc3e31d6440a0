// Initialisation of the Python extension module `norvane_jit_engine_multi_output`.
#include "kernels/jit/jit_engine_multi_output_bindings.h"
#include "kernels/jit/py_module_init.h"

namespace jit = norvane::kernels::jit;
namespace b = norvane::kernels::jit::jit_engine_bindings;

NORVANE_ENGINE_MODULE(
    norvane_jit_engine_multi_output,
    jit::entry<&b::train_multi_output_python>("train_multi_output",
                                              "Train multi-output GP with Kronecker/ICM"),
    jit::entry<&b::predict_multi_output_python>(
        "predict_multi_output", "Predict mean for multi-output GP with Kronecker/ICM"),
    jit::entry<&b::sample_multi_output_pathwise_python>(
        "sample_multi_output_pathwise",
        "Compute one backend correction sample for MultiOutputGP pathwise sampling"),
    jit::entry<&b::train_multi_output_mixed_python>(
        "train_multi_output_mixed", "Train mixed multi-output GP with Kronecker/ICM"),
    jit::entry<&b::sample_multi_output_mixed_pathwise_python>(
        "sample_multi_output_mixed_pathwise",
        "Compute one backend correction sample for mixed MultiOutputGP pathwise sampling"),
    jit::entry<&b::predict_multi_output_mixed_python>(
        "predict_multi_output_mixed", "Predict with trained mixed multi-output GP"))
