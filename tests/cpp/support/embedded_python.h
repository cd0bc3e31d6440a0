// The interpreter embedded in the C++ tests, with numpy (from the build's
// Python environment) and the test stubs (a stand-in `torch`) importable.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gtest/gtest.h>

namespace norvane::testing_support {

// Finalises the embedded interpreter after the last test of the binary, so
// that a leak check at exit sees what the tests and the engine left behind,
// not the interpreter.
struct EmbeddedPythonFinalizer : ::testing::Environment {
    void TearDown() override {
        if (Py_IsInitialized()) {
            EXPECT_EQ(Py_FinalizeEx(), 0);
        }
    }
};
inline const ::testing::Environment* const kEmbeddedPythonFinalizer =
    ::testing::AddGlobalTestEnvironment(new EmbeddedPythonFinalizer);

inline void ensure_python() {
    if (!Py_IsInitialized()) Py_Initialize();
}

inline void ensure_python_with_numpy() {
    ensure_python();
    static const bool paths_added = [] {
        PyObject* sys_path = PySys_GetObject("path");  // borrowed
        for (const char* dir : {NORVANE_TEST_PYTHON_SITEARCH, NORVANE_TEST_STUBS_DIR}) {
            PyObject* s = PyUnicode_FromString(dir);
            EXPECT_EQ(PyList_Insert(sys_path, 0, s), 0);
            Py_XDECREF(s);
        }
        return true;
    }();
    (void)paths_added;
}

}  // namespace norvane::testing_support
