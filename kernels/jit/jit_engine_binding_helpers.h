// Readers of the provider-description mapping (`ProviderInfo`): the front
// end's Python mapping with string keys that describes one generated
// covariance function (its opaque handle, sizes, capability flags and the
// entry addresses of its routines).
//
// Reading rules shared by every binding: a key is made a str from its UTF-8
// text (strict decoding); a required key is read by subscript, an optional one
// is first tested with the mapping's `in` and read only when present; any
// object that supports `in` and string subscripts serves. Integers (addresses,
// the handle, sizes, modes) go through the integer protocol
// (py_index_to_int64: a float, str or bool is refused, never truncated into an
// address), flags through the truth test. Every failure carries the
// interpreter's text (a missing key reads "'n'") and leaves no exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "device/status.h"
#include "kernels/jit/py_ref.h"

namespace norvane::kernels::jit::jit_engine_binding_helpers {

// `key in info`.
Result<bool> info_contains(PyObject* info, std::string_view key);

// `info[key]`, a new reference.
Result<PyRef> info_item(PyObject* info, std::string_view key);

// Required integer: sizes, the opaque handle, device and routine addresses.
Result<std::int64_t> info_int(PyObject* info, std::string_view key);

// Required flag: the truth value of `info[key]`.
Result<bool> info_truth(PyObject* info, std::string_view key);

// Optional integer: nullopt when the key is not in the mapping.
Result<std::optional<std::int64_t>> info_optional_int(PyObject* info, std::string_view key);

// False when `key` is not in the mapping, else the truth value of its value.
Result<bool> _info_bool(PyObject* info, std::string_view key);

// "materialization_mode" (0 matrix-free, 1 materialized), 0 when absent. The
// value is not range-checked: 5 stays 5.
Result<std::int64_t> _info_materialization_mode(PyObject* info);

// Lanczos rank of the LOVE predictive variance. A requested rank of 1 or more
// is returned without reading the mapping. Otherwise, by "is_ard":
//   isotropic: 200 with mixed inputs, else 100;
//   ARD:       300 with mixed inputs on the materialized route, else 200.
Result<std::int64_t> _resolve_exact_predict_lanczos_rank(PyObject* info,
                                                         std::int64_t requested_rank,
                                                         bool mixed_inputs,
                                                         bool materialized_route);

}  // namespace norvane::kernels::jit::jit_engine_binding_helpers
