// numpy's C API is used in this file only: its function table is loaded on first use.

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <initializer_list>

#include "arrays.hpp"

namespace nb = nanobind;

namespace vyx::python {
namespace {

// A new C-ordered array owning its buffer; throws the Python error if numpy fails.
PyObject* newArray(std::initializer_list<std::size_t> shape, int type_num) {
    if (PyArray_ImportNumPyAPI() < 0) throw nb::python_error();
    npy_intp dims[NPY_MAXDIMS];
    int ndim = 0;
    for (std::size_t extent : shape) dims[ndim++] = static_cast<npy_intp>(extent);
    PyObject* array = PyArray_SimpleNew(ndim, dims, type_num);
    if (array == nullptr) throw nb::python_error();
    return array;
}

}  // namespace

Float64Array newFloat64Array(std::initializer_list<std::size_t> shape, double*& data) {
    auto array = nb::steal<Float64Array>(newArray(shape, NPY_FLOAT64));
    data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
    return array;
}

BoolArray newBoolArray(std::initializer_list<std::size_t> shape, bool*& data) {
    static_assert(sizeof(bool) == sizeof(npy_bool), "numpy's bool is one byte, as C++'s");
    auto array = nb::steal<BoolArray>(newArray(shape, NPY_BOOL));
    data = static_cast<bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.ptr())));
    return array;
}

}  // namespace vyx::python
