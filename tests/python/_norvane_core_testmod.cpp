// Test-only extension module: exposes the Python-facing core helpers (mapping
// readers, progress events, bulk copies, error crossings) so that pytest can
// drive them before the engine modules exist. Every function raises through
// raise_from_status, as the engine bindings do.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "device/context.h"
#include "device/testing.h"
#include "kernels/jit/jit_engine_binding_helpers.h"
#include "kernels/jit/jit_progress.h"
#include "kernels/jit/py_module_init.h"
#include "kernels/jit/py_ref.h"
#include "kernels/jit/py_status.h"
#include "kernels/jit/py_values.h"
#include "kernels/py_conversion.h"

namespace {

using norvane::Result;
using norvane::Status;
using norvane::device::GpuContext;
using norvane::kernels::jit::py_to_float32;
using norvane::kernels::jit::py_to_int64;
using norvane::kernels::jit::py_truth;
using norvane::kernels::jit::PyRef;
using norvane::kernels::jit::raise_from_status;
using norvane::kernels::jit::status_from_python_error;
namespace helpers = norvane::kernels::jit::jit_engine_binding_helpers;
namespace progress = norvane::kernels::jit::jit_progress;
namespace conv = norvane::kernels::py_conversion;

constexpr unsigned char kSentinel = 0xA5;

PyObject* to_python(const Result<bool>& r) {
    if (!r.ok()) return raise_from_status(r.status());
    return PyBool_FromLong(*r);
}

PyObject* to_python(const Result<std::int64_t>& r) {
    if (!r.ok()) return raise_from_status(r.status());
    return PyLong_FromLongLong(*r);
}

PyObject* none_or_raise(const Status& st) {
    if (!st.ok()) return raise_from_status(st);
    Py_RETURN_NONE;
}

// Key or event text: bytes are taken as raw UTF-8 (to reach the strict
// decoding with invalid bytes), str as its UTF-8 form.
bool text_of(PyObject* object, std::string_view* out) {
    if (PyBytes_Check(object)) {
        *out = std::string_view(PyBytes_AS_STRING(object),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
        return true;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) return false;
    *out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}

PyObject* info_contains(PyObject*, PyObject* args) {
    PyObject *info, *key_obj;
    std::string_view key;
    if (!PyArg_ParseTuple(args, "OO", &info, &key_obj) || !text_of(key_obj, &key)) return nullptr;
    return to_python(helpers::info_contains(info, key));
}

PyObject* info_int(PyObject*, PyObject* args) {
    PyObject *info, *key_obj;
    std::string_view key;
    if (!PyArg_ParseTuple(args, "OO", &info, &key_obj) || !text_of(key_obj, &key)) return nullptr;
    return to_python(helpers::info_int(info, key));
}

PyObject* info_truth(PyObject*, PyObject* args) {
    PyObject *info, *key_obj;
    std::string_view key;
    if (!PyArg_ParseTuple(args, "OO", &info, &key_obj) || !text_of(key_obj, &key)) return nullptr;
    return to_python(helpers::info_truth(info, key));
}

PyObject* info_optional_int(PyObject*, PyObject* args) {
    PyObject *info, *key_obj;
    std::string_view key;
    if (!PyArg_ParseTuple(args, "OO", &info, &key_obj) || !text_of(key_obj, &key)) return nullptr;
    auto r = helpers::info_optional_int(info, key);
    if (!r.ok()) return raise_from_status(r.status());
    if (!r->has_value()) Py_RETURN_NONE;
    return PyLong_FromLongLong(**r);
}

PyObject* info_bool(PyObject*, PyObject* args) {
    PyObject *info, *key_obj;
    std::string_view key;
    if (!PyArg_ParseTuple(args, "OO", &info, &key_obj) || !text_of(key_obj, &key)) return nullptr;
    return to_python(helpers::_info_bool(info, key));
}

PyObject* info_materialization_mode(PyObject*, PyObject* info) {
    return to_python(helpers::_info_materialization_mode(info));
}

PyObject* resolve_lanczos_rank(PyObject*, PyObject* args) {
    PyObject* info;
    long long requested;
    int mixed, materialized;
    if (!PyArg_ParseTuple(args, "OLpp", &info, &requested, &mixed, &materialized)) return nullptr;
    return to_python(helpers::_resolve_exact_predict_lanczos_rank(info, requested, mixed != 0,
                                                                  materialized != 0));
}

PyObject* to_int64(PyObject*, PyObject* object) { return to_python(py_to_int64(object)); }

PyObject* to_float32(PyObject*, PyObject* object) {
    auto r = py_to_float32(object);
    if (!r.ok()) return raise_from_status(r.status());
    return PyFloat_FromDouble(*r);
}

PyObject* truth(PyObject*, PyObject* object) { return to_python(py_truth(object)); }

PyObject* has_progress_callback(PyObject*, PyObject* object) {
    return PyBool_FromLong(progress::has_progress_callback(object));
}

PyObject* emit_progress_event(PyObject*, PyObject* args) {
    PyObject *callback, *op_obj, *model_obj, *route_obj, *phase_obj;
    long long current, total, cg_iter, iter_ns, precond_rank, rebuilds;
    float nll, best_nll, noise, mean;
    int converged;
    if (!PyArg_ParseTuple(args, "OOOOOLLffLLffLLp", &callback, &op_obj, &model_obj, &route_obj,
                          &phase_obj, &current, &total, &nll, &best_nll, &cg_iter, &iter_ns,
                          &noise, &mean, &precond_rank, &rebuilds, &converged))
        return nullptr;
    std::string_view op, model, route, phase;
    if (!text_of(op_obj, &op) || !text_of(model_obj, &model) || !text_of(route_obj, &route) ||
        !text_of(phase_obj, &phase))
        return nullptr;
    return none_or_raise(progress::emit_progress_event(callback, op, model, route, phase, current,
                                                       total, nll, best_nll, cg_iter, iter_ns,
                                                       noise, mean, precond_rank, rebuilds,
                                                       converged != 0));
}

// copy_to_host(array, count, capacity, int32=False) -> bytes of the whole
// staging buffer (capacity elements) after the copy; it starts filled with
// 0xA5 bytes so that untouched elements are visible.
PyObject* copy_to_host(PyObject*, PyObject* args) {
    PyObject* array;
    long long count, capacity;
    int as_int32 = 0;
    if (!PyArg_ParseTuple(args, "OLL|p", &array, &count, &capacity, &as_int32)) return nullptr;
    auto ctx = GpuContext::create();
    if (!ctx.ok()) return raise_from_status(ctx.status());
    auto cap = static_cast<std::size_t>(capacity);
    Status st;
    void* data = nullptr;
    norvane::device::HostStagingBuffer<float> f32;
    norvane::device::HostStagingBuffer<std::int32_t> i32;
    if (as_int32) {
        auto buf = ctx->alloc_host<std::int32_t>(cap);
        if (!buf.ok()) return raise_from_status(buf.status());
        i32 = *buf;
        data = i32.data();
        if (cap) std::memset(data, kSentinel, cap * 4);
        st = conv::bulk_copy_int32_to_host_buffer(array, i32, count);
    } else {
        auto buf = ctx->alloc_host<float>(cap);
        if (!buf.ok()) return raise_from_status(buf.status());
        f32 = *buf;
        data = f32.data();
        if (cap) std::memset(data, kSentinel, cap * 4);
        st = conv::bulk_copy_to_host_buffer(array, f32, count);
    }
    if (!st.ok()) return raise_from_status(st);
    return PyBytes_FromStringAndSize(static_cast<const char*>(data),
                                     static_cast<Py_ssize_t>(cap * 4));
}

// copy_from_host(raw_bytes, count) -> numpy array made by
// bulk_copy_from_host_buffer from a staging buffer holding raw_bytes.
PyObject* copy_from_host(PyObject*, PyObject* args) {
    const char* raw;
    Py_ssize_t raw_size;
    long long count;
    if (!PyArg_ParseTuple(args, "y#L", &raw, &raw_size, &count)) return nullptr;
    auto ctx = GpuContext::create();
    if (!ctx.ok()) return raise_from_status(ctx.status());
    auto cap = static_cast<std::size_t>(raw_size) / 4;
    auto buf = ctx->alloc_host<float>(cap);
    if (!buf.ok()) return raise_from_status(buf.status());
    if (cap) std::memcpy(buf->data(), raw, cap * 4);
    auto array = conv::bulk_copy_from_host_buffer(*buf, count);
    if (!array.ok()) return raise_from_status(array.status());
    // Scribble over the buffer: the array must hold its own copy.
    if (cap) std::memset(buf->data(), kSentinel, cap * 4);
    return std::move(array).value().release();
}

PyObject* raise_status(PyObject*, PyObject* message) {
    std::string_view text;
    if (!text_of(message, &text)) return nullptr;
    return raise_from_status(Status::error(std::string(text)));
}

// status_text(callable) -> the Status text of the exception callable() raises
// (None when it returns normally), read by status_from_python_error.
PyObject* status_text(PyObject*, PyObject* callable) {
    PyRef result = PyRef::steal(PyObject_CallNoArgs(callable));
    if (result) Py_RETURN_NONE;
    Status st = status_from_python_error();
    if (PyErr_Occurred()) return nullptr;  // the exception must have been taken
    const std::string& msg = st.message();
    return PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
}

// Drops a reference to `object` from code that does not hold the interpreter
// lock; the holder must take the lock for the drop.
PyObject* drop_without_gil(PyObject*, PyObject* object) {
    PyRef held = PyRef::borrow(object);
    Py_BEGIN_ALLOW_THREADS
    held.reset();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* live_device_objects(PyObject*, PyObject*) {
    namespace t = norvane::device::testing;
    return Py_BuildValue("(LL)", static_cast<long long>(t::live_contexts()),
                         static_cast<long long>(t::live_buffers()));
}

// Runs the engine modules' initialisation path with a module definition that
// makes it fail: "name" gives a module name that is not UTF-8, "function" a
// function name that is not. The optional second argument names the module
// (default "norvane_init_probe"). Returns the module when nothing fails.
PyObject* init_module_failing_at(PyObject*, PyObject* args) {
    const char* where = nullptr;
    const char* name = "norvane_init_probe";
    if (!PyArg_ParseTuple(args, "s|s", &where, &name)) return nullptr;
    static PyMethodDef bad_functions[] = {
        {"bad\xff_function", live_device_objects, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};
    const std::string_view w(where);
    if (w == "name") {
        static PyModuleDef bad_name_def = {
            PyModuleDef_HEAD_INIT, "bad\xff_name", nullptr, -1, nullptr,
            nullptr, nullptr, nullptr, nullptr,
        };
        return norvane::kernels::jit::create_extension_module(&bad_name_def, no_functions, name);
    }
    // The definition outlives the call, as a module's does.
    auto* def = new PyModuleDef(norvane::kernels::jit::module_definition(strdup(name)));
    return norvane::kernels::jit::create_extension_module(
        def, w == "function" ? bad_functions : no_functions, name);
}

PyMethodDef methods[] = {
    {"info_contains", info_contains, METH_VARARGS, nullptr},
    {"info_int", info_int, METH_VARARGS, nullptr},
    {"info_truth", info_truth, METH_VARARGS, nullptr},
    {"info_optional_int", info_optional_int, METH_VARARGS, nullptr},
    {"info_bool", info_bool, METH_VARARGS, nullptr},
    {"info_materialization_mode", info_materialization_mode, METH_O, nullptr},
    {"resolve_lanczos_rank", resolve_lanczos_rank, METH_VARARGS, nullptr},
    {"to_int64", to_int64, METH_O, nullptr},
    {"to_float32", to_float32, METH_O, nullptr},
    {"truth", truth, METH_O, nullptr},
    {"has_progress_callback", has_progress_callback, METH_O, nullptr},
    {"emit_progress_event", emit_progress_event, METH_VARARGS, nullptr},
    {"copy_to_host", copy_to_host, METH_VARARGS, nullptr},
    {"copy_from_host", copy_from_host, METH_VARARGS, nullptr},
    {"raise_status", raise_status, METH_O, nullptr},
    {"status_text", status_text, METH_O, nullptr},
    {"drop_without_gil", drop_without_gil, METH_O, nullptr},
    {"live_device_objects", live_device_objects, METH_NOARGS, nullptr},
    {"init_module_failing_at", init_module_failing_at, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_norvane_core_testmod", nullptr, -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__norvane_core_testmod() { return PyModule_Create(&module_def); }
