/*
 * Checks how a device number and inode are looked up in the text of a process maps listing. One
 * table pins the packing of major and minor into a single number, and the other tests compare
 * device numbers of that form with the hexadecimal major:minor word of a line. The listing is
 * passed as a pointer and a size, so several cases turn on where the text ends and not on a
 * terminator.
 */
#include "lifecycle/mappings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace device_artifact_lifecycle {
namespace {

// The low byte of the minor stays at the bottom, the major starts at bit 8 and the rest of the
// minor goes up from bit 20. For 1:0x12345 that is 0x45, 0x100 and 0x123 << 20, together
// 0x12300145; minor 300 is 0x12c and gives 0x10002c.
TEST(KernelDevice, EncodesMajorAndMinorAsTheKernelDoes) {
  struct Case {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t expected;
  };
  const Case kCases[] = {
      {0, 0, 0x0},        {8, 1, 0x801},
      {253, 17, 0xfd11},  {0x103, 0x45, 0x10345},
      {0, 300, 0x10002c}, {1, 0x12345, 0x12300145},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(kernelDevice(c.major, c.minor), c.expected) << c.major << ":" << c.minor;
  }
}

TEST(MappingMatches, ReadsDeviceAndInodeWords) {
  Identity identity;
  // Major 0xfd and minor 1 in the packed form, which a line writes as fd:01; the inode word is
  // decimal.
  identity.device = 0xfd01;
  identity.inode = 1234;
  struct Case {
    const char* name;
    const char* text;
    bool matches;
  };
  // The fourth and fifth words of one line decide. The matching line after the malformed ones has
  // 7f00 as its address word, so the address need not be a range. The cases with 1234 in an
  // address, a path or a longer inode guard against taking a bare digit match for the inode.
  const Case kCases[] = {
      {"matching line", "7f00-7f01 r--p 00000000 fd:01 1234 /data/x\n", true},
      {"path with spaces", "7f00-7f01 r--p 00000000 fd:01 1234 /data/a b (deleted)\n", true},
      {"last line without a line feed", "0-1 r--p 0 00:00 0\n7f00-7f01 r--p 0 fd:01 1234", true},
      {"no path word", "7f00-7f01 r--p 00000000 fd:01 1234\n", true},
      {"tabs and carriage returns", "7f00-7f01\tr--p\t0\tfd:01\t1234\r\n", true},
      {"leading zeros", "7f00-7f01 r--p 0 00fd:0001 001234\n", true},
      {"upper-case hexadecimal", "7f00-7f01 r--p 0 FD:01 1234\n", true},
      {"after malformed lines", "\n \nx y z\n7f00 r--p 0 fd:01 1234x\n7f00 r--p 0 fd:01 1234\n",
       true},
      {"inode digits earlier in another line's path",
       "0-1 r--p 0 fd:01 5 /lib1234.so\n7f-80 r--p 0 fd:01 1234 /y\n", true},
      {"inode digits in the address as well", "1234-1235 r--p 0 fd:01 1234\n", true},
      {"inode digits only in address and path", "1234-1235 r--p 0 fd:01 12345 /1234\n", false},
      {"inode digits only in a longer inode", "0-1 r--p 0 fd:01 91234\n", false},
      {"other inode", "7f00-7f01 r--p 00000000 fd:01 1235 /data/x\n", false},
      {"other device", "7f00-7f01 r--p 00000000 fd:02 1234 /data/x\n", false},
      {"inode with trailing characters", "7f00-7f01 r--p 0 fd:01 1234x\n", false},
      {"inode beyond 64 bits", "7f00-7f01 r--p 0 fd:01 18446744073709551616\n", false},
      {"inode not a number", "7f00-7f01 r--p 0 fd:01 -\n", false},
      {"device without a colon", "7f00-7f01 r--p 0 fd01 1234\n", false},
      {"device with a dash", "7f00-7f01 r--p 0 fd-01 1234\n", false},
      {"device without a minor", "7f00-7f01 r--p 0 fd: 1234\n", false},
      {"device not hexadecimal", "7f00-7f01 r--p 0 zz:01 1234\n", false},
      {"four words", "7f00-7f01 r--p fd:01 1234\n", false},
      {"words split across lines", "7f00-7f01 r--p 0\nfd:01 1234\n", false},
      {"empty list", "", false},
      {"unterminated last line with the digits elsewhere", "0-1 r--p 0 fd:01 91234", false},
      {"unterminated digits alone", "1234", false},
  };
  for (const Case& c : kCases) {
    // An exact-size copy without a terminator, as a read of the maps file
    // hands it over: nothing may be touched or pointed at past its end.
    const std::vector<char> text(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(mappingMatches(text.data(), text.size(), identity), c.matches) << c.name;
  }
}

TEST(MappingMatches, MinorNumbersAbove255AndWideDevices) {
  Identity identity;
  identity.inode = 7;
  identity.device = kernelDevice(0, 300);
  const std::string line = "0-1 r--p 0 00:12c 7\n";
  // The match has to hold first, so that the refusal below can come only from the added bit 32. A
  // comparison cut to 32 bits would still see 0x10002c and match.
  EXPECT_TRUE(mappingMatches(line.data(), line.size(), identity));
  // A device number with any of its upper 32 bits set never equals a 32-bit
  // encoding.
  identity.device |= std::uint64_t{1} << 32;
  EXPECT_FALSE(mappingMatches(line.data(), line.size(), identity));
}

TEST(MappingMatches, ReadsOnlyTheGivenSize) {
  Identity identity;
  identity.device = 0xfd01;
  identity.inode = 12;
  const std::string text = "0-1 r--p 0 fd:01 123\n";
  EXPECT_FALSE(mappingMatches(text.data(), text.size(), identity));
  // Two bytes less drops the 3 and the line feed, so the inode reads as 12. Looking past the given
  // size would find 123 again and miss the match.
  EXPECT_TRUE(mappingMatches(text.data(), text.size() - 2, identity));
}

}  // namespace
}  // namespace device_artifact_lifecycle
