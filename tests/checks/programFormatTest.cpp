/*
 * Reads the first bytes of each built check program and compares its ELF magic, class and machine
 * with a table, one test instance per entry. A 64-bit file is read through the 32-bit header size
 * too, as the fields used lie within it.
 */
#include <cstdint>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace Corvane::Test {
namespace {

// Each program must be built for the user space it claims to check.
struct ProgramFormat {
    const char* name;
    std::string path;
    unsigned char elfClass;
    uint16_t machine;
};

const ProgramFormat programFormats[] = {
    {"graphics_check", CHECKS_GRAPHICS_CHECK, ELFCLASS64, EM_X86_64},
    {"runtime_check", CHECKS_RUNTIME_CHECK, ELFCLASS64, EM_X86_64},
    {"rseq_check", CHECKS_RSEQ_CHECK, ELFCLASS64, EM_X86_64},
    {"graphics_check_32", CHECKS_GRAPHICS_CHECK_32, ELFCLASS32, EM_386},
    {"rseq_check_32", CHECKS_RSEQ_CHECK_32, ELFCLASS32, EM_386},
};

class CheckProgramFormat : public testing::TestWithParam<ProgramFormat> {};

TEST_P(CheckProgramFormat, IsAnElfProgramForItsArchitecture)
{
    const auto& format = GetParam();
    std::ifstream file(format.path, std::ios::binary);
    ASSERT_TRUE(file) << format.path;
    // The identification bytes and e_machine sit at the same offsets in both classes.
    unsigned char header[sizeof(Elf32_Ehdr)] = {};
    // A file shorter than the header fails here, before any field is looked at.
    ASSERT_TRUE(file.read(reinterpret_cast<char*>(header), sizeof header));

    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), SELFMAG), ELFMAG);
    EXPECT_EQ(header[EI_CLASS], format.elfClass);
    // Fatal, because the next step puts the machine number together in little-endian order.
    ASSERT_EQ(header[EI_DATA], ELFDATA2LSB);
    // The low byte comes first: 0x3E, 0x00 gives 62, which is EM_X86_64.
    uint16_t machine = static_cast<uint16_t>(header[offsetof(Elf32_Ehdr, e_machine)] |
                                             header[offsetof(Elf32_Ehdr, e_machine) + 1] << 8);
    EXPECT_EQ(machine, format.machine);
}

INSTANTIATE_TEST_SUITE_P(Checks, CheckProgramFormat, testing::ValuesIn(programFormats),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace Corvane::Test
