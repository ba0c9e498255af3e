#pragma once
// Fresh numpy arrays for results, made through numpy's own C API.

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace vyx::python {

// The Python objects of numpy float64 and bool arrays; signatures show them as the
// ndarrays they are.
using Float64Array =
    decltype(std::declval<nanobind::ndarray<nanobind::numpy, double>&>().cast());
using BoolArray = decltype(std::declval<nanobind::ndarray<nanobind::numpy, bool>&>().cast());

// A new C-ordered, writable float64 / bool numpy array of `shape` that owns its buffer, and
// that buffer, uninitialised, in `data`. Made by numpy directly: exporting a buffer of ours
// through the array protocols costs about half a microsecond an array, which a step from
// Python pays three times.
Float64Array newFloat64Array(std::initializer_list<std::size_t> shape, double*& data);
BoolArray newBoolArray(std::initializer_list<std::size_t> shape, bool*& data);

// A new C-ordered float64 / float32 array of any number of dimensions, as above.
nanobind::object newArray(const std::vector<std::size_t>& shape, double*& data);
nanobind::object newArray(const std::vector<std::size_t>& shape, float*& data);

// The three numbers of one impulse from a numpy array of shape (3,), any real dtype and
// layout, or a sequence of three numbers. Throws TypeError otherwise, naming `what`.
void readVector3(nanobind::handle value, const char* what, double out[3]);

}  // namespace vyx::python
