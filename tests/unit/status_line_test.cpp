/*
 * Checks the status-line text: HumanBytes scales a byte count into binary units with at most three
 * figures, HumanDuration prints hours:minutes:seconds with no cap on hours and clamps negatives to
 * zero, and FormatStatusLine joins state, time, speeds and totals.
 */
#include "status_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvane::tools {
namespace {

TEST(StatusLineTest, BytesReadInBinaryUnitsWithThreeFiguresAtMost) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10239, "10.0 KiB"},
      {1023 * 1024, "1023 KiB"},
      // Would round to "1024 KiB": the next unit reads better.
      {1024 * 1024 - 1, "1.00 MiB"},
      {20 * 1024 * 1024 + 41943, "20.0 MiB"},
      {118ull << 30, "118 GiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.text) << c.bytes;
}

TEST(StatusLineTest, DurationsReadAsHoursMinutesSeconds) {
  EXPECT_EQ(HumanDuration(0), "0:00:00");
  EXPECT_EQ(HumanDuration(65), "0:01:05");
  EXPECT_EQ(HumanDuration(3600 * 123 + 59 * 60 + 59), "123:59:59");
  EXPECT_EQ(HumanDuration(-5), "0:00:00");
}

TEST(StatusLineTest, TheLineCarriesStateTimeSpeedsAndTotals) {
  // 1229/1024 ≈ 1.20 KiB/s up and 3565158/1048576 ≈ 3.40 MiB/s down; 12582912 is exactly 12 MiB
  // sent, and 42048307/1048576 ≈ 40.1 MiB received.
  const StatusReading reading{"CONNECTED", 65, 1229, 3565158, 12582912, 42048307};
  EXPECT_EQ(FormatStatusLine(reading),
            "CONNECTED 0:01:05  up 1.20 KiB/s  down 3.40 MiB/s  sent 12.0 MiB  received 40.1 MiB");
}

}  // namespace
}  // namespace corvane::tools
