#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vyx/logger.hpp"

using vyx::Logger;
using vyx::SatState;

namespace {

// Captures what the logger writes to std::cerr and restores the threshold afterwards.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override { old = std::cerr.rdbuf(captured.rdbuf()); }
    void TearDown() override {
        std::cerr.rdbuf(old);
        Logger::setMode(static_cast<Logger::mode>(0));
    }
    std::ostringstream captured;
    std::streambuf* old = nullptr;
};

std::string text(const SatState& s) {
    std::ostringstream os;
    os << s;
    return os.str();
}

}  // namespace

TEST_F(LoggerTest, ChainIsGatedByThreshold) {
    struct Case {
        int threshold;
        const char* written;
    };
    for (const Case& c : {Case{0, "key: 7 x\n"}, Case{2, "key: 7 x\n"}, Case{3, ""}}) {
        SCOPED_TRACE(c.threshold);
        captured.str("");
        Logger::setMode(static_cast<Logger::mode>(c.threshold));
        Logger::error << "key: " << 7 << " " << 'x' << std::endl;
        EXPECT_EQ(captured.str(), c.written);
    }
    Logger::setMode(Logger::error);
    Logger::info << "dropped" << std::endl;
    EXPECT_EQ(captured.str(), "");
}

TEST(SatStateText, ExactForms) {
    SatState geo;
    geo.r_j2000 << 42164, 0, 0;
    geo.v_j2000 << 0, 3.0747, 0;
    geo.dv_remain = 0.2;
    geo.is_alive = true;
    EXPECT_EQ(text(geo),
              "[SatState]\n    R: [42164.0000,     0.0000,     0.0000]    V: [0.0000, 3.0747, "
              "0.0000]    dv_remain: 0.2000    Status: Alive\n");

    SatState negative;
    negative.r_j2000 << -1, 2, 3;
    EXPECT_EQ(text(negative),
              "[SatState]\n    R: [-1.0000,  2.0000,  3.0000]    V: [0.0000, 0.0000, 0.0000]"
              "    dv_remain: 0.0000    Status: Dead\n");
}

TEST(SatStateText, RestoresFlagsButKeepsPrecision) {
    std::ostringstream os;
    os.width(0);
    os.fill('*');
    os << SatState{} << 1.5 << ' ' << 0.125;
    const std::string tail = os.str().substr(os.str().find('\n', 12) + 1);
    EXPECT_EQ(tail, "1.5 0.125");  // general notation again, 4 significant digits
    EXPECT_EQ(os.precision(), 4);
    EXPECT_EQ(os.fill(), '*');
}
