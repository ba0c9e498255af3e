// Cost of the astrodynamics calls made in every environment step.

#include <cmath>

#include <benchmark/benchmark.h>

#include "vyx/astro.hpp"

namespace {

using vyx::Vector3d;

// One universal-variable step; the state is fed back so each iteration starts elsewhere on
// the orbit, as in an episode.
void propagate(benchmark::State& state, const Vector3d& R_start, const Vector3d& V_start,
               double dt) {
    Vector3d R0 = R_start;
    Vector3d V0 = V_start;
    Vector3d R;
    Vector3d V;
    for (auto _ : state) {
        vyx::rv_from_r0v0(R0, V0, dt, R, V);
        benchmark::DoNotOptimize(R.data());
        benchmark::DoNotOptimize(V.data());
        benchmark::ClobberMemory();
        R0 = R;
        V0 = V;
    }
}

void BM_RvFromR0V0_Geo10s(benchmark::State& state) {
    const double r = 42164;
    propagate(state, Vector3d(r, 0, 0), Vector3d(0, std::sqrt(vyx::mu / r), 0), 10);
}
BENCHMARK(BM_RvFromR0V0_Geo10s);

void BM_RvFromR0V0_EllipticLeo60s(benchmark::State& state) {
    // a = 8000 km, e = 0.1, i = 51.6 deg: perigee 7200 km, apogee 8800 km.
    vyx::Vector6d el;
    el << 8000, 0.1, 0.9006, 0.5, 1.0, 0.3;
    Vector3d R0;
    Vector3d V0;
    vyx::coe2rv(el, R0, V0);
    propagate(state, R0, V0, 60);
}
BENCHMARK(BM_RvFromR0V0_EllipticLeo60s);

// Two geostationary neighbours, as in an environment step: one after the other, then side
// by side with the pair propagator.
void BM_RvFromR0V0_TwoGeo10s(benchmark::State& state) {
    const double r = 42164;
    const double v = std::sqrt(vyx::mu / r);
    Vector3d Ra(r, 0, 0), Va(0, v, 0), Rb(r, 15, 0), Vb(-0.001, v, 0);
    Vector3d R, V;
    for (auto _ : state) {
        vyx::rv_from_r0v0(Ra, Va, 10, R, V);
        Ra = R;
        Va = V;
        vyx::rv_from_r0v0(Rb, Vb, 10, R, V);
        Rb = R;
        Vb = V;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RvFromR0V0_TwoGeo10s);

void BM_RvFromR0V0Pair_Geo10s(benchmark::State& state) {
    const double r = 42164;
    const double v = std::sqrt(vyx::mu / r);
    Vector3d Ra(r, 0, 0), Va(0, v, 0), Rb(r, 15, 0), Vb(-0.001, v, 0);
    Vector3d R1, V1, R2, V2;
    for (auto _ : state) {
        vyx::rv_from_r0v0_pair(Ra, Va, Rb, Vb, 10, R1, V1, R2, V2);
        Ra = R1;
        Va = V1;
        Rb = R2;
        Vb = V2;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RvFromR0V0Pair_Geo10s);

// An impulse given in the satellite's own LVLH frame, turned into its inertial state.
void BM_RvLvlh2J2000_Burn(benchmark::State& state) {
    const double r = 42164;
    Vector3d r_c(r, 0, 0);
    Vector3d v_c(0, std::sqrt(vyx::mu / r), 0);
    Vector3d dv(0.001, 0.002, -0.0005);
    const Vector3d zero = Vector3d::Zero();
    Vector3d r_d;
    Vector3d v_d;
    for (auto _ : state) {
        // Hide the inputs from the optimiser so the call is not hoisted out of the loop.
        benchmark::DoNotOptimize(r_c.data());
        benchmark::DoNotOptimize(v_c.data());
        benchmark::DoNotOptimize(dv.data());
        benchmark::ClobberMemory();
        vyx::RV_LVLH2J2000(r_c, v_c, zero, dv, r_d, v_d);
        benchmark::DoNotOptimize(r_d.data());
        benchmark::DoNotOptimize(v_d.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RvLvlh2J2000_Burn);

}  // namespace
