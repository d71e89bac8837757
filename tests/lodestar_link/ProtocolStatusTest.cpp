// Protocol statuses of replies into client codes, and disconnect statuses.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "mod_transport/ProtocolStatus.h"

// Codes absent from the table, such as 4, 2007 and 65535, become -1400. The upper half is ignored:
// 65536 + 2000 is looked up as 2000, and 0xFFFF0000 has zero low bits and counts as success.
TEST(ProtocolStatus, TranslatesByTheTableOnTheLow16Bits) {
  const struct {
    uint32_t status;
    ErrorNum local;
  } cases[] = {
      {0, 0},           {1, -1401},     {2, -9211},     {3, -9210},         {101, -1410},   {316, -1402},
      {2001, -1421},    {2216, -1817},  {2307, -1908},  {2310, -1907},      {2309, -1910},  {2503, -2206},
      {2504, -2205},    {2610, -3400},  {2619, -3403},  {2636, -3405},      {2641, -3226},  {2653, -3703},
      {4, -1400},       {99, -1400},    {2007, -1400},  {2654, -1400},      {65535, -1400}, {65536 + 2000, -1420},
      {0xFFFF0000u, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.local, osCltTrnPrv_TranslateProtocolStatusToLocal(c.status)) << c.status;
}

TEST(ProtocolStatus, LogsOnlyFailures) {
  TestLog log;
  // 65536 is not zero, but its low 16 bits are, so it must be neither an error nor a log line.
  EXPECT_EQ(0, osCltTrnPrv_TranslateProtocolStatusToLocalWithLogging(log.context(), 65536));
  EXPECT_FALSE(log.contains("Protocol status"));
  EXPECT_EQ(-1420, osCltTrnPrv_TranslateProtocolStatusToLocalWithLogging(log.context(), 65536 + 2000));
  EXPECT_TRUE(log.contains("Protocol status 2000 mapped to local status -1420"));
}

// The cases probe both sides of each limit. -9210, -9213 and -9214 become -1404, and their
// neighbours -9209 and -9215 become -1000. -9201 and -99998 are replaced as well, while -9200 and
// -99999 pass through unchanged. The positive status 5 also becomes -1000.
TEST(ProtocolStatus, MapsDisconnectStatuses) {
  TestLog log;
  const struct {
    int32_t status;
    ErrorNum result;
  } cases[] = {{-9210, -1404}, {-9213, -1404}, {-9214, -1404}, {-9209, -1000}, {-9215, -1000},
               {-9300, -1000}, {-9201, -1000}, {-99998, -1000}, {5, -1000},    {0, 0},
               {-1405, -1405}, {-9200, -9200}, {-99999, -99999}, {-1, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(c.result, osCltTrnPrv_TranslateDisconnectOpstatus(log.context(), c.status)) << c.status;
  EXPECT_TRUE(log.contains("!!! Unexpected disconnect status=-9300"));
  EXPECT_TRUE(log.contains("Using disconnect status=-1404"));
}
