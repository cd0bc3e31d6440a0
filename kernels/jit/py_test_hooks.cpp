#include "kernels/jit/py_test_hooks.h"

#include <string_view>

#include "device/testing.h"

namespace norvane::kernels::jit::py_test_hooks {

namespace t = device::testing;

PyObject* live_device_counts(PyObject*, PyObject*) {
    return Py_BuildValue("{s:L,s:L,s:L}", "contexts", static_cast<long long>(t::live_contexts()),
                         "device_buffers", static_cast<long long>(t::live_device_buffers()),
                         "host_buffers", static_cast<long long>(t::live_host_buffers()));
}

PyObject* inject_device_failure(PyObject*, PyObject* args) {
    const char* name = nullptr;
    long long k = 0;
    if (!PyArg_ParseTuple(args, "sL:_inject_device_failure", &name, &k)) return nullptr;
    if (k <= 0) {
        t::clear_failures();
        Py_RETURN_NONE;
    }
    const std::string_view op(name);
    t::Op kind;
    if (op == "alloc") kind = t::Op::alloc;
    else if (op == "copy") kind = t::Op::copy;
    else if (op == "launch") kind = t::Op::launch;
    else if (op == "sync") kind = t::Op::sync;
    else if (op == "gemm") kind = t::Op::gemm;
    else {
        PyErr_Format(PyExc_ValueError, "unknown device operation '%s'", name);
        return nullptr;
    }
    t::fail_nth(kind, k);
    Py_RETURN_NONE;
}

}  // namespace norvane::kernels::jit::py_test_hooks
