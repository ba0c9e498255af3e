// LVLH (local vertical, local horizontal) frame of a chief satellite and the relative
// motion of a deputy expressed in it.

#include <Eigen/Geometry>

#include "vyx/astro.hpp"

namespace vyx {

namespace {

// Unit vector along v; a zero vector stays zero rather than turning into NaNs.
Vector3d unitOrZero(const Vector3d& v) {
    const double n = v.norm();
    if (n > 0) {
        return v / n;
    }
    return v;
}

// Rows x = r/|r|, z = (r x v)/|r x v|, y = z x x: components in J2000 -> components in LVLH.
Matrix3d j2000ToLvlh(const Vector3d& r, const Vector3d& v) {
    const Vector3d x = unitOrZero(r);
    const Vector3d z = unitOrZero(r.cross(v));
    const Vector3d y = z.cross(x);
    Matrix3d M;
    M.row(0) = x.transpose();
    M.row(1) = y.transpose();
    M.row(2) = z.transpose();
    return M;
}

// Angular velocity of the LVLH frame (rad/s, J2000 components).
Vector3d frameRate(const Vector3d& r, const Vector3d& v) {
    const double rn = r.norm();
    return r.cross(v) / (rn * rn);
}

}  // namespace

void DCM_J2000_to_LVLH(const Vector3d& r, const Vector3d& v, Matrix3d& M) {
    M = j2000ToLvlh(r, v);
}

void DCM_LVLH_to_J2000(const Vector3d& r, const Vector3d& v, Matrix3d& M) {
    M = j2000ToLvlh(r, v).transpose();
}

// Relative velocity is the one seen from the rotating frame, hence the omega x dr term.
void RV_J20002LVLH(const Vector3d& r_c, const Vector3d& v_c, const Vector3d& r_d,
                   const Vector3d& v_d, Vector3d& rho, Vector3d& rho_dot) {
    const Matrix3d M = j2000ToLvlh(r_c, v_c);
    const Vector3d dr = r_d - r_c;
    rho = M * dr;
    const Vector3d omega = frameRate(r_c, v_c);
    rho_dot = M * ((v_d - v_c) - omega.cross(dr));
}

void RV_LVLH2J2000(const Vector3d& r_c, const Vector3d& v_c, const Vector3d& rho,
                   const Vector3d& rho_dot, Vector3d& r_d, Vector3d& v_d) {
    const Matrix3d Mt = j2000ToLvlh(r_c, v_c).transpose();
    const Vector3d dr = Mt * rho;
    r_d = r_c + dr;
    const Vector3d omega = frameRate(r_c, v_c);
    v_d = (Mt * rho_dot + v_c) + omega.cross(dr);
}

}  // namespace vyx
