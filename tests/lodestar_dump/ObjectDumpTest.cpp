// Object, list handle, list filter and client permission dumps.
#include <gtest/gtest.h>

#include "support/lodestar/DumpTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

// Only the id and the key vary; the remaining values are fixed and repeated in objectLines(). That
// lets a list of several objects be checked for order by those two values.
ObjectType object(uint64_t id, const std::string& key) {
  ObjectType o{};
  o.Id = id;
  o.ConfigState = 2;
  setText(o.Key, key);
  o.Version = 3;
  o.DataSize = 4096;
  o.DataStored = 1024;
  // The initialiser runs second, minute, hour, day, month, year. Six different numbers show that
  // each part lands in its place: 1, 2, 3, 4, 5, 2020 must print as 4/5/2020 3:2:1, with the day
  // first.
  o.CreationDateUTC = {1, 2, 3, 4, 5, 2020};
  o.MetaLastModifiedDateUTC = {6, 7, 8, 9, 10, 2021};
  o.DataLastModifiedDateUTC = {11, 12, 13, 14, 11, 2022};
  // The dump prints these two values in the opposite order: the trailing 0 appears first as
  // FixedBlockSizeUsed [0], then the leading 1 as Variable Block Dedupe.
  o.StorageMode = {1, 0};
  setText(o.TagList, "LOCK@2030 keep");
  // The three identifiers get different bytes, so a dump that printed one of them under another's
  // name would fail.
  for (uint8_t i = 0; i < 16; ++i) {
    o.ObjectTeaming.TeamedObjectUUID.UUID[i] = 0x11;
    o.ObjectTeaming.MetaLastModifiedUUID.UUID[i] = 0x22;
    o.ObjectTeaming.DataLastModifiedUUID.UUID[i] = 0x33;
  }
  o.ObjectTeaming.CreationTeamMemberBitMask = 1;
  o.ObjectTeaming.MetaLastModifiedTeamMemberBitMask = 2;
  // 0xff shows the mask format: 16 digits, zero-filled and in lower case, whereas identifiers are
  // printed in upper case.
  o.ObjectTeaming.DataLastModifiedTeamMemberBitMask = 0xff;
  o.ObjectTeaming.DataSegmentDuplication = 2;
  // The scratch pad masks are hexadecimal without padding, so 0xabc prints as abc and zero as a
  // single 0.
  o.VariableBlockScratchPadBitMask = 0xabc;
  o.FixedBlockScratchPadBitMask = 0;
  o.ScratchPadSizeOnDisk = 77;
  return o;
}

// Mirrors the fixed values of object() in the order the dump writes them. Dates, storage mode, tag
// list and teaming come from nested dumps, so their entry lines are part of the expected text.
Lines objectLines(uint64_t id, const std::string& key) {
  return {entry("rDbgPrv_LogObjectType"),
          "Object.Id = " + std::to_string(id) + ".",
          "Object.ConfigState",
          "Failed To Create",
          "Object.Key = " + key + ".",
          "Object.Version = 3.",
          "Object.DataSize = 4096.",
          "Object.DataStored = 1024.",
          "Object.CreationDateUTC.",
          entry("rDbgPrv_LogDateTypeRecord"),
          " 4/5/2020 3:2:1 ",
          "Object.MetaLastModifiedDateUTC.",
          entry("rDbgPrv_LogDateTypeRecord"),
          " 9/10/2021 8:7:6 ",
          "Object.DataLastModifiedDateUTC.",
          entry("rDbgPrv_LogDateTypeRecord"),
          " 14/11/2022 13:12:11 ",
          "Object.StorageMode.",
          entry("rDbgPrv_LogStorageModeType"),
          " Storage Mode : FixedBlockSizeUsed [0]",
          " Storage Mode : dedupe mode [Variable Block Dedupe]",
          "Object.TagList.",
          entry("rDbgPrv_LogTagListType"),
          "pTagList.String = LOCK@2030 keep, pTagList.StringSize = 14",
          entry("rDbgPrv_LogObjectTeamingType"),
          "ObjectTeaming RECORD:",
          "ObjectTeaming.TeamedObjectUUID = 11111111111111111111111111111111",
          "ObjectTeaming.CreationTeamMemberBitMask = 0000000000000001.",
          "ObjectTeaming.MetaLastModifiedUUID = 22222222222222222222222222222222",
          "ObjectTeaming.MetaLastModifiedTeamMemberBitMask = 0000000000000002.",
          "ObjectTeaming.DataLastModifiedUUID = 33333333333333333333333333333333",
          "ObjectTeaming.DataLastModifiedTeamMemberBitMask = 00000000000000ff.",
          "ObjectTeaming.DataSegmentDuplication = 2.",
          "Object.VariableBlockScratchPadBitMask = abc",
          "Object.FixedBlockScratchPadBitMask = 0",
          "Object.ScratchPadSizeOnDisk = 77."};
}

TEST(ObjectDumps, ObjectAndAListOfThree) {
  DumpLog log(0);
  const ObjectType one = object(5, "vol/0001");
  rDbgPrv_LogObjectType(DUMP_ARGS(log, 1), &one);
  EXPECT_EQ(objectLines(5, "vol/0001"), log.texts());

  const ObjectType list[3] = {object(1, "a"), object(2, "b"), object(3, "c")};
  // The level passed is 3 instead of 1. With the module level at 0 both get through, so the level
  // must leave no trace in the text.
  rDbgPrv_LogObjectList(DUMP_ARGS(log, 3), list, 3);
  Lines expected{entry("rDbgPrv_LogObjectList")};
  append(expected, objectLines(1, "a"));
  append(expected, objectLines(2, "b"));
  append(expected, objectLines(3, "c"));
  EXPECT_EQ(expected, log.texts());
}

// State 2 is left out of the loop because objectLines() already covers it as Failed To Create; its
// slot in the table below is an empty placeholder.
TEST(ObjectDumps, ConfigStateTextsDifferFromTheStore) {
  DumpLog log(0);
  for (uint32_t state : {0u, 1u, 3u, 4u, 5u, 9u}) {
    ObjectType o{};
    o.ConfigState = state;
    rDbgPrv_LogObjectType(DUMP_ARGS(log, 1), &o);
    const Lines lines = log.texts();
    // Stops the test before indexes 2 and 3 are read if the dump is too short. Index 2 holds the
    // heading and index 3 the text of the state.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ("Object.ConfigState", lines[2]);
    const char* texts[] = {"Unconfigured", "Creating", "", "Configured", "Deleting", "Failed To Delete"};
    // The table has six entries, so the comparison with 6 keeps state 9 from indexing past it and
    // selects the fallback text instead.
    EXPECT_EQ(state < 6 ? texts[state] : "Invalid State", lines[3]) << state;
  }
}

// Order flag and waypoint id are the same in each handle, so the magic number and the identifier
// byte are what tell the handles of a compound apart.
ListHandleType handle(uint64_t magic, uint8_t uuidByte) {
  ListHandleType h{};
  h.Magic = magic;
  h.OrderedByUUID = 1;
  h.WaypointID = 99;
  for (uint8_t& byte : h.WaypointUUID.UUID) byte = uuidByte;
  return h;
}

// The magic is passed as text because it is printed in hexadecimal without a prefix, 0xfeed as
// feed, while the waypoint id stays decimal.
Lines handleLines(const std::string& magic, const std::string& uuid) {
  return {entry("rDbgPrv_LogListHandleType"), "ListHandle Magic : " + magic + ".", "ListHandle Ordered By UUID : true.",
          "ListHandle Waypoint ID : 99.", "ListHandle Waypoint UUID : " + uuid + "."};
}

// Builds the expected identifier text from one byte's two digits: AB repeated 16 times gives the
// 32 characters of a 16-byte value.
std::string repeated(const std::string& pair, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += pair;
  return out;
}

TEST(ObjectDumps, ListHandleAndCompoundListHandle) {
  DumpLog log(0);
  const ListHandleType single = handle(0xfeed, 0xAB);
  rDbgPrv_LogListHandleType(DUMP_ARGS(log, 1), &single);
  EXPECT_EQ(handleLines("feed", repeated("AB", 16)), log.texts());

  CompoundListHandleType compound{};
  compound.Magic = 0xc0ffee;
  // The mask has its low eight bits set, but without teaming it must not select any handles. It is
  // printed as it is, and just handle 0 follows, under the Non-Teamed heading.
  compound.IsTeamed = false;
  compound.TeamMemberBitMask = 0xff;
  // Handles 0, 3 and 40 are filled for both halves of the test, so the flag and the mask alone
  // decide which of them are printed.
  compound.ListHandle[0] = handle(1, 0x01);
  compound.ListHandle[3] = handle(3, 0x03);
  compound.ListHandle[40] = handle(40, 0x40);
  rDbgPrv_LogCompoundListHandleType(DUMP_ARGS(log, 1), &compound);
  Lines expected{entry("rDbgPrv_LogCompoundListHandleType"), "CompoundListHandle Magic : c0ffee.",
                 "CompoundListHandle Is Teamed : false.", "CompoundListHandle Team Member Bit Mask : ff.",
                 "Non-Teamed CompoundListHandle Team Member List Handle 0 :"};
  append(expected, handleLines("1", repeated("01", 16)));
  EXPECT_EQ(expected, log.texts());

  compound.IsTeamed = true;
  // Bits 3 and 40 select the handles with those indexes: 0x8 + 0x10000000000 prints as
  // 10000000008. Handle 0 is filled but its bit is clear, so it must not appear. The ull suffix is
  // needed because a shift by 40 doesn't fit a 32-bit int.
  compound.TeamMemberBitMask = (1ull << 3) | (1ull << 40);
  rDbgPrv_LogCompoundListHandleType(DUMP_ARGS(log, 1), &compound);
  expected = {entry("rDbgPrv_LogCompoundListHandleType"), "CompoundListHandle Magic : c0ffee.",
              "CompoundListHandle Is Teamed : true.", "CompoundListHandle Team Member Bit Mask : 10000000008.",
              "CompoundListHandle Team Member List Handle 3 :"};
  append(expected, handleLines("3", repeated("03", 16)));
  expected.push_back("CompoundListHandle Team Member List Handle 40 :");
  // The heading gives the index in decimal, 40, but the magic of the same handle is hexadecimal,
  // so 40 becomes 28. The identifier's 40 comes from the byte 0x40.
  append(expected, handleLines("28", repeated("40", 16)));
  EXPECT_EQ(expected, log.texts());
}

// Used for the credentials of the object, copy job and data job filters; filterCredentialsLines()
// holds the matching output, with the password replaced and its size of 14 kept.
CredentialsType filterCredentials() {
  CredentialsType c{};
  setText(c.VendorString, "V");
  setText(c.ProductVersionString, "");
  setText(c.IdentifierString, "who");
  setText(c.PasswordString, "Sekrit-Pass-77");
  return c;
}

Lines filterCredentialsLines() {
  return {entry("rDbgPrv_LogCredentialsType"), "ClientCredentials RECORD:", "VendorString = V", "VendorStringSize = 1",
          "ProductVersionString = ", "ProductVersionStringSize = 0", "IdentifierString = who",
          "IdentifierStringSize = 3", "PasswordString = <redacted>", "PasswordStringSize = 14"};
}

TEST(FilterDumps, StoreAndObjectListFilters) {
  DumpLog log(0);
  ObjectStoreListFilterType storeFilter{};
  storeFilter.KeyFilter.ExactMatch = 1;
  setText(storeFilter.KeyFilter.Key, "store");
  rDbgPrv_LogObjectStoreListFilterType(DUMP_ARGS(log, 1), &storeFilter);
  // The whole filter takes one line after the entry line, and the flag value 1 is written as true.
  EXPECT_EQ((Lines{entry("rDbgPrv_LogObjectStoreListFilterType"), "Key Filter : store, ExactMatch : true."}),
            log.texts());

  ObjectListFilterType filter{};
  // ExactMatch is not set here, so it keeps the zero from the initialiser and prints as false,
  // while the tag filter's own flag is set and prints as true.
  setText(filter.KeyFilter.Key, "dir/");
  setText(filter.TagListFilter.TagList, "a b");
  filter.TagListFilter.AllMatchOnly = 1;
  setText(filter.NegativeTagListFilter.TagList, "c");
  // A period is a start date followed by an end date. Filter lines put the month first, so day 4
  // and month 5 print as 5/4/2024, whereas the nested date dump elsewhere writes the day first.
  filter.CreatedDatePeriodFilter = {{1, 2, 3, 4, 5, 2024}, {6, 7, 8, 9, 10, 2025}};
  // The end date uses the last second of a year: 59, 59, 23, 31, 12, 2099 must print as 12/31/2099
  // and 23:59:59.
  filter.ModifiedDatePeriodFilter = {{0, 0, 0, 1, 1, 2000}, {59, 59, 23, 31, 12, 2099}};
  filter.CreatedByCredentialsFilter.ExactMatch = 1;
  filter.CreatedByCredentialsFilter.ClientCredentials = filterCredentials();
  rDbgPrv_LogObjectListFilterType(DUMP_ARGS(log, 1), &filter);
  Lines expected{entry("rDbgPrv_LogObjectListFilterType"),
                 "Key Filter : dir/, ExactMatch : false.",
                 "TagList Filter : a b, AllMatchOnly : true.",
                 "NegativeTagListFilter Filter : c, AllMatchOnly : false.",
                 "Created Date Filter : Start date 5/4/2024(mm/dd/yyyy) - 3:2:1(hh:mm:ss).",
                 "Created Date Filter : End date 10/9/2025(mm/dd/yyyy) - 8:7:6(hh:mm:ss).",
                 "Modified Date Filter : Start date 1/1/2000(mm/dd/yyyy) - 0:0:0(hh:mm:ss).",
                 "Modified Date Filter : End date 12/31/2099(mm/dd/yyyy) - 23:59:59(hh:mm:ss).",
                 "CreatedByCredentialsFilter : ExactMatch: true ClientCredentials:"};
  // The credentials appear through their own dump, right after the line that ends in
  // ClientCredentials and with that dump's entry line.
  append(expected, filterCredentialsLines());
  EXPECT_EQ(expected, log.texts());
}

// Expected lines for one period of a job filter. Start and end each take a heading, the nested
// entry line and the date, which makes six lines per period.
Lines dateLines(const std::string& label, const std::string& start, const std::string& end) {
  return {label + ": StartDate", entry("rDbgPrv_LogDateTypeRecord"), start, label + ": EndDate",
          entry("rDbgPrv_LogDateTypeRecord"), end};
}

TEST(FilterDumps, CopyJobListFilter) {
  DumpLog log(0);
  ObjectCopyJobListFilterType filter{};
  // A zero id ends the list, so with zero in the first slot just the heading is printed. The
  // destination array shows the other case: 7 and 8 are printed and the zero in the third slot
  // ends it.
  filter.OriginObjectCopyJobIdFilterArray[0] = 0;
  filter.OriginObjectCopyJobIdFilterArray[1] = 5;  // after the first 0: never shown
  filter.DestinationObjectCopyJobIdFilterArray[0] = 7;
  filter.DestinationObjectCopyJobIdFilterArray[1] = 8;
  // The exact-match flag is set on some filters and left at zero on others, so a line that took
  // its flag from a neighbouring filter could be noticed.
  filter.OriginServerAddressFilter.ExactMatch = 1;
  setText(filter.OriginServerAddressFilter.Address, "origin");
  setText(filter.OriginObjectStoreKeyFilter.Key, "os");
  setText(filter.OriginObjectKeyFilter.Key, "ok");
  setText(filter.DestinationServerAddressFilter.Address, "dest");
  filter.DestinationObjectStoreKeyFilter.ExactMatch = 1;
  setText(filter.DestinationObjectStoreKeyFilter.Key, "ds");
  setText(filter.DestinationObjectKeyFilter.Key, "dk");
  // The hours run from 1 to 6 across the three periods, so each start and end can be told from the
  // others.
  filter.JobQueuedDatePeriodFilter = {{0, 0, 1, 1, 1, 2021}, {0, 0, 2, 1, 1, 2021}};
  filter.JobStartedDatePeriodFilter = {{0, 0, 3, 1, 1, 2021}, {0, 0, 4, 1, 1, 2021}};
  filter.JobStoppedDatePeriodFilter = {{0, 0, 5, 1, 1, 2021}, {0, 0, 6, 1, 1, 2021}};
  filter.JobQueuedFromCredentialsFilter.ClientCredentials = filterCredentials();
  filter.DestinationCredentialsFilter.ExactMatch = 1;
  filter.DestinationCredentialsFilter.ClientCredentials = filterCredentials();
  filter.JobQueuedFromAddressFilter.ExactMatch = 1;
  setText(filter.JobQueuedFromAddressFilter.Address, "queuer");
  // The first number is the match flag and the second the status: 1 prints as true and 3 as
  // Paused.
  filter.JobStatusFilter = {1, 3};
  rDbgPrv_LogObjectCopyJobListFilterType(DUMP_ARGS(log, 1), &filter);
  // The heading of an id array is written even when no ids follow, as the origin array shows.
  Lines expected{entry("rDbgPrv_LogObjectCopyJobListFilterType"),
                 "OriginObjectCopyJobIdFilterArray: ",
                 "DestinationObjectCopyJobIdFilterArray: ",
                 "ObjectCopyJobListFilter->DestinationObjectCopyJobIdFilterArray[0] : 7",
                 "ObjectCopyJobListFilter->DestinationObjectCopyJobIdFilterArray[1] : 8",
                 "OriginServerAddressFilter: ExactMatch:Yes Address:origin",
                 "OriginObjectStoreKeyFilter: ExactMatch:No ObjectStoreKey:os",
                 "OriginObjectKeyFilter: ExactMatch:No ObjectKey:ok",
                 "DestinationServerAddressFilter: ExactMatch:No Address:dest",
                 "DestinationObjectStoreKeyFilter: ExactMatch:Yes ObjectStoreKey:ds",
                 "DestinationObjectKeyFilter: ExactMatch:No ObjectKey:dk"};
  // The three periods are printed in the order queued, started, stopped, and the credentials
  // follow them.
  append(expected, dateLines("JobQueuedDatePeriodFilter", " 1/1/2021 1:0:0 ", " 1/1/2021 2:0:0 "));
  append(expected, dateLines("JobStartedDatePeriodFilter", " 1/1/2021 3:0:0 ", " 1/1/2021 4:0:0 "));
  append(expected, dateLines("JobStoppedDatePeriodFilter", " 1/1/2021 5:0:0 ", " 1/1/2021 6:0:0 "));
  expected.push_back("JobQueuedFromCredentialsFilter: ExactMatch: false ClientCredentials:");
  append(expected, filterCredentialsLines());
  expected.push_back("DestinationCredentialsFilter: ExactMatch: true ClientCredentials:");
  append(expected, filterCredentialsLines());
  // This address line writes its flag as true or false with spaces after the colons, unlike the
  // server address lines above with their Yes or No.
  append(expected, {"JobQueuedFromAddressFilter: ExactMatch: true Address: queuer", "JobStatusFilter: Match: true Status: ",
                    entry("rDbgPrv_LogJobStatusType"), "Paused"});
  EXPECT_EQ(expected, log.texts());
}

TEST(FilterDumps, DataJobListFilter) {
  DumpLog log(0);
  ObjectDataJobListFilterType filter{};
  // Every slot gets a non-zero id, from 1000 upwards, so there is no zero to end the list and the
  // array's length has to stop the loop.
  for (uint32_t i = 0; i < OSCMN_MAX_JOB_IDS_PER_FILTER; ++i) filter.DataJobIdFilterArray[i] = 1000 + i;
  for (uint8_t& byte : filter.TeamedDataJobUUIDFilterArray[0].UUID) byte = 0xAB;
  // Fifteen zero bytes and a final 1 are not an empty identifier, so a check that looked at the
  // first byte alone would end the list too early. Slot 2 stays zero and is the real end.
  filter.TeamedDataJobUUIDFilterArray[1].UUID[15] = 1;
  filter.TeamedDataJobUUIDFilterArray[3].UUID[0] = 1;  // after the zero UUID: never shown
  setText(filter.ObjectKeyFilter.Key, "obj");
  filter.JobStartedDatePeriodFilter = {{0, 0, 3, 1, 1, 2021}, {0, 0, 4, 1, 1, 2021}};
  filter.JobStoppedDatePeriodFilter = {{0, 0, 5, 1, 1, 2021}, {0, 0, 6, 1, 1, 2021}};
  filter.JobReceivedFromCredentialsFilter.ExactMatch = 1;
  filter.JobReceivedFromCredentialsFilter.ClientCredentials = filterCredentials();
  setText(filter.JobReceivedFromAddressFilter.Address, "from");
  // The match flag is 0 but the status is printed all the same. The value 9 has no name, so the
  // nested dump gives Invalid.
  filter.JobStatusFilter = {0, 9};
  rDbgPrv_LogObjectDataJobListFilterType(DUMP_ARGS(log, 1), &filter);
  Lines expected{entry("rDbgPrv_LogObjectDataJobListFilterType"), "DataJobIdFilterArray: "};
  // A full array writes all 250 entries.
  for (uint32_t i = 0; i < OSCMN_MAX_JOB_IDS_PER_FILTER; ++i)
    expected.push_back("DataJobIdFilterArray[" + std::to_string(i) + "] : " + std::to_string(1000 + i));
  // Just two identifier lines follow the heading, for slots 0 and 1, with the bytes printed from
  // the first to the last, so the single 1 stands at the far right.
  append(expected, {"TeamedDataJobUUIDFilterArray: ", "TeamedDataJobUUIDFilterArray[0] : " + repeated("AB", 16),
                    "TeamedDataJobUUIDFilterArray[1] : 00000000000000000000000000000001",
                    "ObjectKeyFilter : obj ExactMatch : false"});
  append(expected, dateLines("JobStartedDatePeriodFilter", " 1/1/2021 3:0:0 ", " 1/1/2021 4:0:0 "));
  append(expected, dateLines("JobStoppedDatePeriodFilter", " 1/1/2021 5:0:0 ", " 1/1/2021 6:0:0 "));
  expected.push_back("JobReceivedFromCredentialsFilter: ExactMatch: true ClientCredentials:");
  append(expected, filterCredentialsLines());
  append(expected, {"JobReceivedFromAddressFilter: ExactMatch: false Address: from",
                    "JobStatusFilter: Match: false Status: ", entry("rDbgPrv_LogJobStatusType"), "Invalid"});
  EXPECT_EQ(expected, log.texts());
}

TEST(PermissionDumps, NullLinesOfTheFamily) {
  // The module level is 1 and the calls pass 0, so the entry lines are filtered out. The messages
  // about null pointers must still appear, which shows that they don't depend on the level passed.
  DumpLog log(1);
  rDbgPrv_LogObjectType(DUMP_ARGS(log, 0), nullptr);
  // The list dump gets a count of 3 with its null pointer and must write its message once, not
  // once per element.
  rDbgPrv_LogObjectList(DUMP_ARGS(log, 0), nullptr, 3);
  rDbgPrv_LogObjectTeamingType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogListHandleType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogCompoundListHandleType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogObjectListFilterType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogObjectCopyJobListFilterType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogObjectDataJobListFilterType(DUMP_ARGS(log, 0), nullptr);
  rDbgPrv_LogClientPermissionsType(DUMP_ARGS(log, 0), nullptr);
  // Nine calls give nine lines in call order. The object and the object list share the same text,
  // so the first two lines are equal.
  EXPECT_EQ((Lines{"pObject is passed as NULL in function.", "pObject is passed as NULL in function.",
                   "pObjectTeaming is passed as NULL in function ", "pListHandle is passed as NULL in function.",
                   "pCompoundListHandle is passed as NULL in function.",
                   "pObjectStoreListFilter is passed as NULL in function.",
                   "pObjectCopyJobListFilter is passed as NULL in function.",
                   "pObjectDataJobListFilter is passed as NULL in function.",
                   "pClientPermissions is passed as NULL in function "}),
            log.texts());
}

}  // namespace
