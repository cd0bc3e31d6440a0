#include "kernels/task_covariance.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "kernels/jit/py_status.h"
#include "kernels/utils.h"

namespace norvane::kernels::task_covariance {
namespace {

using jit::PyRef;
using jit::status_from_python_error;

Result<PyRef> import_module(const char* name) {
    PyRef module = PyRef::steal(PyImport_ImportModule(name));
    if (!module) return status_from_python_error();
    return module;
}

// A C-contiguous float64 copy of `array` (numpy.ascontiguousarray) and a view
// of its buffer, released together.
class DoubleArray {
public:
    static Result<DoubleArray> from(PyObject* numpy, PyObject* array, std::int64_t count) {
        PyRef convert = PyRef::steal(PyObject_GetAttrString(numpy, "ascontiguousarray"));
        if (!convert) return status_from_python_error();
        PyRef dtype = PyRef::steal(PyObject_GetAttrString(numpy, "float64"));
        if (!dtype) return status_from_python_error();
        PyRef args = PyRef::steal(PyTuple_Pack(2, array, dtype.get()));
        if (!args) return status_from_python_error();
        DoubleArray out;
        out.object_ = PyRef::steal(PyObject_Call(convert.get(), args.get(), nullptr));
        if (!out.object_) return status_from_python_error();
        if (PyObject_GetBuffer(out.object_.get(), &out.view_,
                               PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) != 0)
            return status_from_python_error();
        out.has_view_ = true;
        if (out.view_.itemsize != sizeof(double) ||
            out.view_.len < static_cast<Py_ssize_t>(count * sizeof(double)))
            return Status::error("task covariance: numpy returned " +
                                 std::to_string(out.view_.len / std::max<Py_ssize_t>(out.view_.itemsize, 1)) +
                                 " values where " + std::to_string(count) + " were expected");
        return out;
    }
    DoubleArray() = default;
    DoubleArray(DoubleArray&& o) noexcept
        : object_(std::move(o.object_)), view_(o.view_), has_view_(std::exchange(o.has_view_, false)) {}
    DoubleArray& operator=(DoubleArray&&) = delete;
    ~DoubleArray() {
        if (has_view_) PyBuffer_Release(&view_);
    }
    double* data() const { return static_cast<double*>(view_.buf); }
    PyObject* object() const { return object_.get(); }

private:
    PyRef object_;
    Py_buffer view_{};
    bool has_view_ = false;
};

}  // namespace

float seeded_factor_entry(std::uint64_t i, std::uint64_t seed) {
    std::uint64_t h = (i * 506952113ULL) ^ seed;
    h = h * 1103515245ULL + 12345ULL;
    const float u = static_cast<float>(h & 0x7FFFFFFFULL) * 0x1p-31f;
    return std::fma(u, 0.4f, 0.1f);
}

Result<TaskCovariance> TaskCovariance::create(device::GpuContext ctx, std::int64_t num_tasks,
                                              std::int64_t rank, std::uint64_t seed) {
    if (num_tasks < 1)
        return Status::error("task covariance: num_tasks must be at least 1 (got " +
                             std::to_string(num_tasks) + ")");
    if (rank < 0)
        return Status::error("task covariance: rank must not be negative (got " +
                             std::to_string(rank) + ")");
    const auto T = static_cast<std::size_t>(num_tasks);
    const auto R = static_cast<std::size_t>(rank);
    TaskCovariance tc;
    tc.ctx_ = std::move(ctx);
    tc.num_tasks_ = num_tasks;
    tc.rank_ = rank;
    NORVANE_ASSIGN_OR_RETURN(tc.W_, tc.ctx_.alloc_host<float>(T * R));
    NORVANE_ASSIGN_OR_RETURN(tc.raw_diag_, tc.ctx_.alloc_host<float>(T));
    NORVANE_ASSIGN_OR_RETURN(tc.eigvecs_, tc.ctx_.alloc_host<float>(T * T));
    NORVANE_ASSIGN_OR_RETURN(tc.eigvals_, tc.ctx_.alloc_host<float>(T));
    NORVANE_ASSIGN_OR_RETURN(tc.B_, tc.ctx_.alloc_host<float>(T * T));
    NORVANE_ASSIGN_OR_RETURN(tc.eigvecs_dev_, tc.ctx_.alloc<float>(T * T));
    NORVANE_ASSIGN_OR_RETURN(tc.eigvals_dev_, tc.ctx_.alloc<float>(T));
    for (std::size_t i = 0; i < T * R; ++i) tc.W_.data()[i] = seeded_factor_entry(i, seed);
    for (std::size_t t = 0; t < T; ++t) tc.raw_diag_.data()[t] = 0.0f;
    NORVANE_TRY(tc.update_eigendecomposition());
    return tc;
}

Result<PyRef> TaskCovariance::form_B() {
    const std::int64_t T = num_tasks_, R = rank_;
    NORVANE_ASSIGN_OR_RETURN(PyRef numpy, import_module("numpy"));
    PyRef zeros = PyRef::steal(PyObject_GetAttrString(numpy.get(), "zeros"));
    if (!zeros) return status_from_python_error();
    PyRef shape = PyRef::steal(Py_BuildValue("((LL))", static_cast<long long>(T),
                                             static_cast<long long>(T)));
    if (!shape) return status_from_python_error();
    PyRef dtype = PyRef::steal(PyObject_GetAttrString(numpy.get(), "float64"));
    if (!dtype) return status_from_python_error();
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "dtype", dtype.get()) != 0)
        return status_from_python_error();
    PyRef array = PyRef::steal(PyObject_Call(zeros.get(), shape.get(), kwargs.get()));
    if (!array) return status_from_python_error();
    // The buffer of a fresh numpy.zeros array is C-contiguous float64, so the
    // entries are written through it directly.
    NORVANE_ASSIGN_OR_RETURN(DoubleArray a, DoubleArray::from(numpy.get(), array.get(), T * T));
    const float* W = W_.data();
    for (std::int64_t i = 0; i < T; ++i)
        for (std::int64_t j = 0; j < T; ++j) {
            double sum = 0.0;
            for (std::int64_t k = 0; k < R; ++k)
                sum = std::fma(static_cast<double>(W[i * R + k]), static_cast<double>(W[j * R + k]),
                               sum);
            a.data()[i * T + j] = sum;
        }
    for (std::int64_t t = 0; t < T; ++t)
        a.data()[t * T + t] += static_cast<double>(utils::softplus(raw_diag_.data()[t]));
    for (std::int64_t i = 0; i < T * T; ++i) B_.data()[i] = static_cast<float>(a.data()[i]);
    return PyRef::borrow(a.object());
}

Status TaskCovariance::update_B() { return form_B().status(); }

Status TaskCovariance::update_eigendecomposition() {
    const std::int64_t T = num_tasks_;
    {
        NORVANE_ASSIGN_OR_RETURN(PyRef torch, import_module("torch"));
    }
    NORVANE_ASSIGN_OR_RETURN(PyRef array, form_B());
    NORVANE_ASSIGN_OR_RETURN(PyRef numpy, import_module("numpy"));
    PyRef linalg = PyRef::steal(PyObject_GetAttrString(numpy.get(), "linalg"));
    if (!linalg) return status_from_python_error();
    PyRef eigh = PyRef::steal(PyObject_GetAttrString(linalg.get(), "eigh"));
    if (!eigh) return status_from_python_error();
    PyRef result = PyRef::steal(PyObject_CallOneArg(eigh.get(), array.get()));
    if (!result) return status_from_python_error();
    PyRef w_obj = PyRef::steal(PySequence_GetItem(result.get(), 0));
    if (!w_obj) return status_from_python_error();
    PyRef v_obj = PyRef::steal(PySequence_GetItem(result.get(), 1));
    if (!v_obj) return status_from_python_error();
    NORVANE_ASSIGN_OR_RETURN(DoubleArray w, DoubleArray::from(numpy.get(), w_obj.get(), T));
    NORVANE_ASSIGN_OR_RETURN(DoubleArray V, DoubleArray::from(numpy.get(), v_obj.get(), T * T));
    for (std::int64_t i = 0; i < T; ++i) eigvals_.data()[i] = static_cast<float>(w.data()[i]);
    for (std::int64_t i = 0; i < T * T; ++i) eigvecs_.data()[i] = static_cast<float>(V.data()[i]);
    const auto TT = static_cast<std::size_t>(T * T);
    NORVANE_TRY(ctx_.copy_to_device(eigvecs_dev_.data(), eigvecs_.data(), TT));
    NORVANE_TRY(ctx_.copy_to_device(eigvals_dev_.data(), eigvals_.data(), static_cast<std::size_t>(T)));
    NORVANE_TRY(ctx_.synchronize());
    has_eigen_ = true;
    return {};
}

}  // namespace norvane::kernels::task_covariance
