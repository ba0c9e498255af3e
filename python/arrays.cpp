// numpy's C API is used in this file only: its function table is loaded on first use.

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrays.hpp"

namespace nb = nanobind;

namespace vyx::python {
namespace {

// A new C-ordered array owning its buffer; throws the Python error if numpy fails.
PyObject* newArray(const std::size_t* shape, std::size_t ndim_in, int type_num) {
    if (PyArray_ImportNumPyAPI() < 0) throw nb::python_error();
    if (ndim_in > NPY_MAXDIMS) throw std::invalid_argument("too many dimensions");
    npy_intp dims[NPY_MAXDIMS];
    int ndim = 0;
    for (std::size_t d = 0; d < ndim_in; ++d) dims[ndim++] = static_cast<npy_intp>(shape[d]);
    PyObject* array = PyArray_SimpleNew(ndim, dims, type_num);
    if (array == nullptr) throw nb::python_error();
    return array;
}

}  // namespace

Float64Array newFloat64Array(std::initializer_list<std::size_t> shape, double*& data) {
    auto array = nb::steal<Float64Array>(newArray(shape.begin(), shape.size(), NPY_FLOAT64));
    data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
    return array;
}

BoolArray newBoolArray(std::initializer_list<std::size_t> shape, bool*& data) {
    static_assert(sizeof(bool) == sizeof(npy_bool), "numpy's bool is one byte, as C++'s");
    auto array = nb::steal<BoolArray>(newArray(shape.begin(), shape.size(), NPY_BOOL));
    data = static_cast<bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
    return array;
}

nb::object newArray(const std::vector<std::size_t>& shape, double*& data) {
    nb::object array = nb::steal(newArray(shape.data(), shape.size(), NPY_FLOAT64));
    data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
    return array;
}

nb::object newArray(const std::vector<std::size_t>& shape, float*& data) {
    nb::object array = nb::steal(newArray(shape.data(), shape.size(), NPY_FLOAT32));
    data = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
    return array;
}

void readVector3(nb::handle value, const char* what, double out[3]) {
    if (PyArray_ImportNumPyAPI() < 0) throw nb::python_error();
    PyObject* obj = value.ptr();
    if (PyArray_Check(obj)) {
        // The common case, read in place: a float64 or float32 vector of three.
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        if (PyArray_NDIM(a) == 1 && PyArray_DIM(a, 0) == 3) {
            const char* data = static_cast<const char*>(PyArray_DATA(a));
            const npy_intp stride = PyArray_STRIDE(a, 0);
            if (PyArray_TYPE(a) == NPY_FLOAT64) {
                for (int k = 0; k < 3; ++k) {
                    out[k] = *reinterpret_cast<const double*>(data + k * stride);
                }
                return;
            }
            if (PyArray_TYPE(a) == NPY_FLOAT32) {
                for (int k = 0; k < 3; ++k) {
                    out[k] = *reinterpret_cast<const float*>(data + k * stride);
                }
                return;
            }
        }
    }
    PyObject* converted = PyArray_FROMANY(obj, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY_RO);
    if (converted == nullptr) {
        PyErr_Clear();
        throw nb::type_error((std::string(what) + " must be an array of 3 real numbers").c_str());
    }
    nb::object owner = nb::steal(converted);
    auto* a = reinterpret_cast<PyArrayObject*>(converted);
    if (PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != 3) {
        throw nb::type_error((std::string(what) + " must have shape (3,)").c_str());
    }
    const double* d = static_cast<const double*>(PyArray_DATA(a));
    for (int k = 0; k < 3; ++k) out[k] = d[k];
}

}  // namespace vyx::python
