// Process-wide logger threshold and the manipulator link of a chain.

#include "vyx/logger.hpp"

namespace vyx {

Logger::mode Logger::current_mode = static_cast<Logger::mode>(0);

void Logger::setMode(mode m) { current_mode = m; }

Logger::mode operator<<(Logger::mode m, std::ostream& (*manip)(std::ostream&)) {
    if (m >= Logger::current_mode) manip(std::cerr);
    return m;
}

}  // namespace vyx
