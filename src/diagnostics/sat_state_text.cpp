// Text form of a SatState, also its Python repr.

#include <ios>
#include <ostream>

#include <Eigen/Core>

#include "vyx/logger.hpp"

namespace vyx {

std::ostream& operator<<(std::ostream& os, const SatState& s) {
    // A row of three columns padded to the widest component (Eigen aligns columns).
    static const Eigen::IOFormat row(Eigen::StreamPrecision, 0, ", ", "\n", "", "", "", "");
    const std::ios_base::fmtflags flags = os.flags();
    os.precision(4);
    os.setf(std::ios_base::fixed, std::ios_base::floatfield);
    os << "[SatState]\n";
    os << "    R: [" << s.r_j2000.transpose().format(row) << "]";
    os << "    V: [" << s.v_j2000.transpose().format(row) << "]";
    os << "    dv_remain: " << s.dv_remain;
    os << "    Status: " << (s.is_alive ? "Alive" : "Dead");
    os << "\n";
    os.flags(flags);  // the precision deliberately stays at 4
    return os;
}

}  // namespace vyx
