// SatState: a plain record whose vectors are exposed as writable numpy views.

#include <array>
#include <sstream>
#include <string>
#include <tuple>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "bindings.hpp"
#include "vyx/logger.hpp"
#include "vyx/sat_state.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace vyx::python {
namespace {

using VectorView = nb::ndarray<nb::numpy, double, nb::shape<3>, nb::c_contig>;
// Host memory only: a device array's data must never be read here.
using VectorIn = nb::ndarray<const double, nb::shape<3>, nb::c_contig, nb::device::cpu>;

// A view into one field of the record; the array keeps the Python SatState alive.
template <Vector3d SatState::*Field>
VectorView view(nb::handle self) {
    SatState& s = nb::cast<SatState&>(self);
    return VectorView((s.*Field).data(), {3}, self);
}

// (r_j2000, v_j2000, dv_remain, is_alive): Python floats are doubles, so the values
// survive pickling bit for bit.
using SatStateTuple = std::tuple<std::array<double, 3>, std::array<double, 3>, double, bool>;

SatStateTuple stateOf(const SatState& s) {
    return {{s.r_j2000[0], s.r_j2000[1], s.r_j2000[2]},
            {s.v_j2000[0], s.v_j2000[1], s.v_j2000[2]},
            s.dv_remain,
            s.is_alive};
}

template <Vector3d SatState::*Field>
void assign(SatState& s, const VectorIn& a) {
    const Vector3d value(a(0), a(1), a(2));
    s.*Field = value;
}

}  // namespace

void bind_sat_state(nb::module_& m) {
    nb::class_<SatState>(m, "SatState")
        .def(nb::init<>())
        .def_prop_rw("r_j2000", &view<&SatState::r_j2000>, &assign<&SatState::r_j2000>,
                     nb::for_setter("value"_a))
        .def_prop_rw("v_j2000", &view<&SatState::v_j2000>, &assign<&SatState::v_j2000>,
                     nb::for_setter("value"_a))
        .def_rw("dv_remain", &SatState::dv_remain, nb::for_setter("value"_a))
        .def_rw("is_alive", &SatState::is_alive, nb::for_setter("value"_a))
        .def("__repr__", [](const SatState& s) {
            std::ostringstream os;
            os << s;
            return os.str();
        })
        .def("__getstate__", &stateOf)
        .def("__setstate__", [](SatState& self, const SatStateTuple& t) {
            const auto& [r, v, dv_remain, is_alive] = t;
            new (&self) SatState{Vector3d(r[0], r[1], r[2]), Vector3d(v[0], v[1], v[2]),
                                 dv_remain, is_alive};
        });
}

}  // namespace vyx::python
