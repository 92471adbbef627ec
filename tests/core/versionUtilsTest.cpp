/*
 * Pins down how VersionUtils validates, splits and orders version strings. One table pairs
 * versions with the expected comparison result, another pairs rejected strings with the full error
 * text, and a parameterised test puts each row through several calls. The separate tests at the
 * end cover which argument's error is reported first and what splitting leaves untouched.
 */
#include "core/VersionUtils.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <stdexcept>
#include <string>

using namespace Corvane::Linux;

namespace {

// `expected` is compared for equality, so it has to be exactly -1, 0 or 1 and not just any number
// of the right sign.
struct OrderCase {
    std::string lhs;
    std::string rhs;
    int expected;
};

std::string orderCaseName(const testing::TestParamInfo<OrderCase>& info)
{
    std::string name;
    for (char c : info.param.lhs + "_vs_" + info.param.rhs) {
        // GoogleTest rejects dots in test names, so "1.10" against "1.9" becomes "1p10_vs_1p9".
        // Two rows whose names differ just by a dot and a "p" would collide. The cast matters
        // because isalnum() is undefined for negative char values.
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : 'p';
    }
    return name;
}

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.lhs << " vs " << c.rhs;
}

class CoreVersionOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(CoreVersionOrder, OrdersRunByRunAndAntisymmetrically)
{
    const auto& c = GetParam();
    EXPECT_EQ(VersionUtils::compareVersions(c.lhs, c.rhs), c.expected);
    // Swapping the arguments has to flip the sign; for equal pairs the expected 0 stays 0.
    EXPECT_EQ(VersionUtils::compareVersions(c.rhs, c.lhs), -c.expected);
    EXPECT_EQ(VersionUtils::compareVersions(c.lhs, c.lhs), 0);
    EXPECT_EQ(VersionUtils::compareVersions(c.rhs, c.rhs), 0);
}

// Digit runs compare as numbers, so 1.10 is above 1.9, and 007 equals 7 even though the text
// differs. Missing components count as zero: 1 equals 1.0.0 but is below 1.0.1. Letters rank above
// digits, which puts 1a below a1, and among themselves they follow byte order, with Z before a. In
// 1.2rc1 against 1.2 the 2s tie and the leftover "rc" makes the left side greater. The rows with
// 23 digits exceed 64 bits, so a conversion to a built-in integer would not do.
INSTANTIATE_TEST_SUITE_P(Table, CoreVersionOrder,
                         testing::Values(OrderCase{"1.10", "1.9", 1}, OrderCase{"1.2.3", "1.2.10", -1},
                                         OrderCase{"2.0", "10", -1}, OrderCase{"1.0", "1", 0},
                                         OrderCase{"1.0.0", "1", 0}, OrderCase{"2", "2.0.0.0", 0},
                                         OrderCase{"0", "0.0", 0}, OrderCase{"1.01", "1.1", 0},
                                         OrderCase{"007", "7", 0}, OrderCase{"a1", "a01", 0},
                                         OrderCase{"1", "1.0.1", -1}, OrderCase{"1", "1.a", -1},
                                         OrderCase{"1.0a", "1", 1}, OrderCase{"1.a0", "1.a", 1},
                                         OrderCase{"1.rc1", "1.0", 1}, OrderCase{"1.2rc1", "1.2", 1},
                                         OrderCase{"1.2A", "1.2a", -1}, OrderCase{"ab", "abc", -1},
                                         OrderCase{"1a", "a1", -1}, OrderCase{"x", "1.0", 1},
                                         OrderCase{"1.9b", "1.10a", -1}, OrderCase{"1.10a", "1.10b", -1},
                                         // zero runs, long digit runs, case
                                         OrderCase{"1.00", "1", 0}, OrderCase{"0.0.0", "0", 0},
                                         OrderCase{"00", "0.000", 0}, OrderCase{"1.0.0.1", "1", 1},
                                         OrderCase{"99999999999999999999999", "99999999999999999999998", 1},
                                         OrderCase{"1.2rc10", "1.2rc9", 1}, OrderCase{"2rc010", "2rc10", 0},
                                         OrderCase{"Z", "a", -1}, OrderCase{"0a", "0", 1}),
                         orderCaseName);

// The label serves as the test name because the versions contain characters that a name may not
// have.
struct InvalidCase {
    std::string label;
    std::string version;
    std::string message;
};

// Both endings begin with the quote that closes the version in the message. The message for an
// empty version quotes nothing and uses neither.
const std::string emptyComponent = "': empty component";
const std::string characterClass = "': only letters, digits and dots are allowed";

void PrintTo(const InvalidCase& c, std::ostream* os)
{
    *os << c.label;
}

class CoreVersionInvalid : public testing::TestWithParam<InvalidCase> {};

TEST_P(CoreVersionInvalid, RejectedWithExactMessageEverywhere)
{
    const auto& c = GetParam();
    EXPECT_FALSE(VersionUtils::isValidVersion(c.version));
    // Side 0 splits the version, side 1 passes it on the left and side 2 on the right. The other
    // argument is the valid "1", so the error can come just from the version under test.
    for (int side = 0; side < 3; ++side) {
        try {
            switch (side) {
            case 0: VersionUtils::parseVersionComponents(c.version); break;
            case 1: VersionUtils::compareVersions(c.version, "1"); break;
            default: VersionUtils::compareVersions("1", c.version); break;
            }
            // ADD_FAILURE() lets the loop go on to the remaining sides, where FAIL() would leave
            // the test.
            ADD_FAILURE() << "accepted '" << c.version << "' (side " << side << ")";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << "side " << side;
        }
    }
}

// The first bad component from the left decides the message: "1..x-y" meets the empty one before
// "x-y", while "x-y..1" meets the hyphen first. A dot at either end leaves an empty component, so
// "1." splits into "1" and "".
INSTANTIATE_TEST_SUITE_P(
    Messages, CoreVersionInvalid,
    testing::Values(
        InvalidCase{"Empty", "", "Invalid package version format: version must not be empty"},
        InvalidCase{"SingleDot", ".", "Invalid package version format '." + emptyComponent},
        InvalidCase{"TrailingDot", "1.", "Invalid package version format '1." + emptyComponent},
        InvalidCase{"LeadingDot", ".1", "Invalid package version format '.1" + emptyComponent},
        InvalidCase{"DoubledDot", "1..2", "Invalid package version format '1..2" + emptyComponent},
        InvalidCase{"EmptyBeforeBadChar", "1..x-y", "Invalid package version format '1..x-y" + emptyComponent},
        InvalidCase{"BadCharBeforeEmpty", "x-y..1", "Invalid package version format 'x-y..1" + characterClass},
        InvalidCase{"Hyphen", "1.0-1", "Invalid package version format '1.0-1" + characterClass},
        InvalidCase{"Tilde", "1.0~rc1", "Invalid package version format '1.0~rc1" + characterClass},
        InvalidCase{"TrailingSpace", "1.0 ", "Invalid package version format '1.0 " + characterClass},
        InvalidCase{"Plus", "1+2", "Invalid package version format '1+2" + characterClass},
        InvalidCase{"Underscore", "1_2", "Invalid package version format '1_2" + characterClass},
        InvalidCase{"NonAscii", "1.\xc3\xa9", "Invalid package version format '1.\xc3\xa9" + characterClass},
        InvalidCase{"Tab", "1\t2", "Invalid package version format '1\t2" + characterClass}),
    [](const testing::TestParamInfo<InvalidCase>& row) { return row.param.label; });

TEST(CoreVersionUtils, LeftArgumentErrorWinsWhenBothInvalid)
{
    try {
        // The two arguments fail with different messages, so the text shows which of them was
        // examined first.
        VersionUtils::compareVersions("a-b", "");
        FAIL() << "accepted invalid versions";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid package version format 'a-b" + characterClass);
    }
}

TEST(CoreVersionUtils, ComponentsKeepCaseOrderAndZeros)
{
    // "00" comes back as written; zeros are ignored when comparing, not when splitting.
    EXPECT_EQ(VersionUtils::parseVersionComponents("1.0.RC2.00"),
              (std::vector<std::string>{"1", "0", "RC2", "00"}));
    // A version needs no digit: a component made of letters alone is valid.
    EXPECT_TRUE(VersionUtils::isValidVersion("null"));
    EXPECT_TRUE(VersionUtils::isValidVersion("2rc10"));
}

} // namespace
