#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "dsp/portable_math.h"

namespace {

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

}  // namespace

TEST(PortableMath, SpecialValuesAreExact)
{
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Bits(PortableLog(1.0)), Bits(0.0));
    EXPECT_EQ(PortableLog(0.5), -0x1.62e42fefa39efp-1);
    EXPECT_EQ(PortableLog(0x1p-32), -0x1.62e42fefa39efp+4);  // -32 ln 2, correctly rounded
    EXPECT_EQ(PortableLog(0.0), -inf);
    EXPECT_EQ(PortableLog(inf), inf);
    EXPECT_TRUE(std::isnan(PortableLog(-1.0)));
    EXPECT_TRUE(std::isnan(PortableLog(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(PortableLog(0x1p-1074), -0x1.74385446d71c3p+9);  // subnormal: -1074 ln 2

    EXPECT_EQ(Bits(PortableSine(0.0)), Bits(0.0));
    EXPECT_EQ(Bits(PortableSine(-0.0)), Bits(-0.0));
    EXPECT_EQ(PortableSine(2.9258361585438252e-09), 2.9258361585438252e-09);  // sin x rounds to x this small
    EXPECT_EQ(PortableSine(0x1.921fb54442d18p+1), 0x1.1a62633145c07p-53);  // the double nearest pi
    EXPECT_EQ(PortableSine(0x1.921fb54442d18p+0), 1.0);
}

TEST(PortableMath, SymmetriesHoldBitForBit)
{
    for (const double x : {0.1, 1.0, 2.5, 3.14159, 4.7, 6.2831853}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(Bits(PortableSine(-x)), Bits(-PortableSine(x)));
    }
    for (int e = 1; e <= 60; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(Bits(PortableLog(std::ldexp(1.0, -e))), Bits(-PortableLog(std::ldexp(1.0, e))));
    }
}

// Arguments of the two generators whose exact logarithm or sine lies closest to a rounding boundary
// (found by the exhaustive sweep of runtime_math_check), with the correctly rounded results.
TEST(PortableMath, HardestGeneratorArgumentsRoundCorrectly)
{
    struct Case {
        const char* what;
        double x;
        double logOrSine;
        bool isLog;
    };
    const Case cases[] = {
#include "portable_math_hard_cases.inc"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Bits(c.isLog ? PortableLog(c.x) : PortableSine(c.x)), Bits(c.logOrSine));
    }
}
