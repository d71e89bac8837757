// Teamed data operations, the scratch pad and extent verification on raw
// frames: reply sizes by version, what the model holds afterwards, and the
// refusals with their statuses.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>

#include <array>

#include "DataHandlers.h"
#include "support/lodestar/ServerDataTestSupport.h"
#include "support/test_server_program.h"

namespace lodestar_test {
namespace {

class TeamedData : public DataServerTest {
 protected:
  void SetUp() override {
    DataServerTest::SetUp();
    StoreSettings teamed;
    teamed.StoreTeaming.TeamedObjectStoreUUID[0] = 0x5A;
    teamed.StoreTeaming.TeamMemberIndex = 3;
    ASSERT_EQ(server.model().createStore("teamed", {}, teamed), 0);
    StoredObject o;
    o.Key = "object";
    ASSERT_EQ(server.model().createObject("teamed", o), 0);
  }
  // Member 3 writing sections of "object", the first section (held, 5000
  // bytes) matched and stored at 0.
  void writeFirstSection(DataClient& d, uint16_t overlapping = 2);
  const std::vector<Bytes> held{chunkOf(1, 3000), chunkOf(2, 2000)};
};
using ScratchPad = DataServerTest;

Bytes modeSession(const std::string& store, uint8_t index, const Uuid& id, const std::string& object) {
  Bytes out;
  WireWriter(out).string(store).u8(index).u8(0).uuid(id).string(object);
  return out;
}

TEST_F(TeamedData, ModeSessionAnswersTheMembersRecords) {
  Uuid storeId{};
  storeId[0] = 0x5A;
  struct Case {
    uint8_t version;
    size_t frame;
  } cases[] = {{6, 19091}, {7, 19125}, {11, 19126}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.version));
    DataClient d(server, c.version);
    ASSERT_TRUE(d.ready());
    auto uuid = d.call(kOpTeamedDataGetUUID, {});
    ASSERT_EQ(uuid->Frame.size(), 56u);
    EXPECT_EQ(getU32At(uuid->Frame, 36), 16u);
    // A UUID the client does not know yet is all zero; one it knows must be the store's.
    for (const Uuid& id : {Uuid{}, storeId}) {
      auto reply = d.call(kOpTeamedDataModeSession, modeSession("teamed", 0, id, "object"));
      ASSERT_EQ(reply->status(), 0);
      EXPECT_EQ(reply->Frame.size(), c.frame);
      EXPECT_EQ(getU32At(reply->Frame, 36), objectStoreRecordSize(c.version));
      EXPECT_EQ(getU32At(reply->Frame, 40 + objectStoreRecordSize(c.version)), objectRecordSize(c.version));
    }
  }
  struct Refusal {
    const char* what;
    Bytes records;
    uint16_t status;
  } refusals[] = {
      {"a store that is not teamed", modeSession("store", 0, {}, "object"), 2213},
      {"another store's UUID", modeSession("teamed", 0, Uuid{1}, "object"), 2213},
      {"member index 64", modeSession("teamed", 64, {}, "object"), 2213},
  };
  DataClient d(server, 12);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(d.call(kOpTeamedDataModeSession, r.records)->status(), r.status);
  }
  // A member without a copy of the object joins all the same, with a blank
  // object record (ConfigState 0, after the u64 Id).
  auto missing = d.call(kOpTeamedDataModeSession, modeSession("teamed", 0, {}, "nothing"));
  ASSERT_EQ(missing->status(), 0);
  const size_t object = 40 + objectStoreRecordSize(12) + 4;
  ASSERT_GT(missing->Frame.size(), object + 8);
  EXPECT_EQ(missing->Frame[object + 8], 0);
  auto held = d.call(kOpTeamedDataModeSession, modeSession("teamed", 0, {}, "object"));
  ASSERT_EQ(held->status(), 0);
  EXPECT_EQ(held->Frame[object + 8], 3);
}

Bytes bid(uint8_t id, uint64_t offset, uint32_t size, uint32_t keys, uint32_t keyBytes, uint32_t payload) {
  Bytes out;
  WireWriter(out).u8(id).u8(0).u64(offset).u32(size).u32(keys).u32(keyBytes).u8(1).u8(0).u32(payload);
  return out;
}

Bytes skipSection(uint8_t id, uint64_t offset, uint32_t size, bool lastPhase = true) {
  Bytes out;
  WireWriter(out).u8(id).u8(lastPhase).u64(offset).u32(size);
  return out;
}

Bytes regions(uint8_t v, uint64_t offset, uint64_t size, uint32_t array, const std::string& parent = "") {
  Bytes out;
  WireWriter w(out);
  w.u32(16).u64(offset).u64(size).u32(array);
  if (v >= 7) w.string(parent);
  return out;
}

void TeamedData::writeFirstSection(DataClient& d, uint16_t overlapping) {
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpTeamedDataModeSession, modeSession("teamed", 3, {}, "object"))->status(), 0);
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(d.version(), "teamed"))->status(), 0);
  ASSERT_EQ(d.call(kOpSeekToWriteSections, seekWriteSections(0, 1 << 20, overlapping))->status(), 0);
  const Bytes m = manifest(held), data = chunkData(held);
  ASSERT_EQ(d.call(kOpMatchSection, match(1, 0, held, uint32_t(m.size())), m, 1)->status(), 0);
  ASSERT_EQ(d.call(kOpStoreSection, store(1, 0, held, 2, held, uint32_t(data.size())), data, 1)->status(), 0);
}

// A member bids with the key chunks its store holds, skips a section that
// another member takes (a hole here), and lists its regions.
TEST_F(TeamedData, BidSkipAndRegions) {
  DataClient d(server, 7);
  ASSERT_NO_FATAL_FAILURE(writeFirstSection(d));

  // Keys of 8 bytes: the second chunk is held, the other key is not.
  Bytes keys;
  const Sha1 known = sha1(held[1]), unknown = sha1(chunkOf(9, 10));
  keys.insert(keys.end(), unknown.begin(), unknown.begin() + 8);
  keys.insert(keys.end(), known.begin(), known.begin() + 8);
  auto bidReply = d.call(kOpTeamedBidSection, bid(2, 5000, 9000, 2, 8, 16), keys, 2);
  ASSERT_EQ(bidReply->status(), 0);
  ASSERT_EQ(bidReply->Frame.size(), 100u);
  EXPECT_EQ(getU32At(bidReply->Frame, 36), 48u);
  EXPECT_EQ(bidReply->Frame[88], 2);
  EXPECT_EQ(getU32At(bidReply->Frame, 90), 1u);
  EXPECT_EQ(getU32At(bidReply->Frame, 96), 22u);
  EXPECT_EQ(bidReply->Payload, manifest({held[1]}));
  // A payload other than its size field, or than keys times key bytes.
  EXPECT_EQ(d.call(kOpTeamedBidSection, bid(2, 5000, 9000, 2, 8, 16), Bytes(keys.begin(), keys.end() - 1), 2)->status(),
            2616);
  EXPECT_EQ(d.call(kOpTeamedBidSection, bid(2, 5000, 9000, 3, 8, 16), keys, 2)->status(), 2616);

  auto skipped = d.call(kOpTeamedSkipSection, skipSection(2, 5000, 9000), {}, 2);
  ASSERT_EQ(skipped->status(), 0);
  ASSERT_EQ(skipped->Frame.size(), 40u);
  EXPECT_EQ(Bytes(skipped->Frame.begin() + 36, skipped->Frame.end()), (Bytes{2, 0, 1, 2}));
  EXPECT_EQ(d.call(kOpTeamedSkipSection, skipSection(3, 5000, 100), {}, 3)->status(), 2614);

  auto listed = d.call(kOpTeamedGetExtentRegions, regions(7, 0, 20000, 4));
  ASSERT_EQ(listed->status(), 0);
  // Three flags, the sized extent and the count, then 37 bytes a region.
  ASSERT_EQ(listed->Frame.size(), 63u + 37 * 2);
  WireReader in = listed->fields();
  EXPECT_EQ(in.u8(), 0);  // the own object is never a blank parent
  EXPECT_EQ(in.u8(), 1);  // partial data: the object ends at 14000
  EXPECT_EQ(in.u8(), 0);
  in.size(16, "extent");
  EXPECT_EQ(in.u64(), 0u);
  EXPECT_EQ(in.u64(), 14000u);
  EXPECT_EQ(in.u32(), 2u);
  for (auto [offset, size, data] : {std::tuple{0u, 5000u, 1}, std::tuple{5000u, 9000u, 0}}) {
    in.size(33, "region");
    EXPECT_EQ(in.u64(), uint64_t(1) << 3);  // the member's own bit
    EXPECT_EQ(in.u64(), offset);
    EXPECT_EQ(in.u64(), size);
    in.u64();
    EXPECT_EQ(in.u8(), data);
  }
  // One region fits: partial results.
  EXPECT_EQ(d.call(kOpTeamedGetExtentRegions, regions(7, 0, 20000, 1))->Frame[38], 1);
  EXPECT_EQ(d.call(kOpTeamedGetExtentRegions, regions(7, 0, 20000, 1, "other"))->status(), 2626);
  // Faults for the client's tests: a count above the caller's array.
  server.addFault(Fault{kOpTeamedGetExtentRegions, 0, FaultKind::CountAboveArray, 0});
  EXPECT_EQ(getU32At(d.call(kOpTeamedGetExtentRegions, regions(7, 0, 20000, 4))->Frame, 59), 5u);
  server.clearFaults();
  // Skipped at its match, then at its store: the section advances once.
  ASSERT_EQ(d.call(kOpTeamedSkipSection, skipSection(3, 14000, 100, false), {}, 3)->status(), 0);
  EXPECT_EQ(d.call(kOpTeamedSkipSection, skipSection(3, 14000, 99), {}, 3)->status(), 2615);
  EXPECT_EQ(d.call(kOpTeamedSkipSection, skipSection(3, 14000, 100), {}, 3)->status(), 0);
  EXPECT_EQ(d.call(kOpTeamedSkipSection, skipSection(3, 14000, 100), {}, 3)->status(), 2614);

  // Skipped bytes leave a hole when writing, and say partial past the end when reading.
  ASSERT_EQ(d.call(kOpSeekToWriteBytes, seekWriteBytes(0, 1 << 20))->status(), 0);
  auto skip = d.call(kOpTeamedSkipBytes, u64u32(14000, 1000));
  ASSERT_EQ(skip->Frame.size(), 38u);
  EXPECT_EQ(skip->Frame[36], 0);
  ASSERT_EQ(d.call(kOpSeekToReadBytes, u64u32(0, 1 << 20))->status(), 0);
  EXPECT_EQ(d.call(kOpTeamedSkipBytes, u64u32(14000, 1000))->Frame[36], 0);
  EXPECT_EQ(d.call(kOpTeamedSkipBytes, u64u32(14000, 1001))->Frame[36], 1);
}

// A member answers for its own copies: on a teamed session a parent it
// lacks opens as a blank record, has no regions, is skipped as nothing and
// closes; a session on one server is refused it (status 2630).
TEST_F(TeamedData, AParentTheMemberLacksOpensBlank) {
  DataClient d(server, 7);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpTeamedDataModeSession, modeSession("teamed", 3, {}, "object"))->status(), 0);
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(d.version(), "teamed"))->status(), 0);
  Bytes parent, extent, seek;
  WireWriter(parent).string("elsewhere");
  WireWriter(extent).u32(280).string("elsewhere").u32(16).u64(4096).u64(100);
  WireWriter(seek).u8(0).u8(0).u32(1 << 20);
  auto opened = d.call(kOpOpenParent, parent);
  ASSERT_EQ(opened->status(), 0);
  EXPECT_EQ(opened->Frame[48], 0);  // ConfigState
  EXPECT_EQ(server.openParents("teamed"), 1u);
  auto listed = d.call(kOpTeamedGetExtentRegions, regions(7, 0, 20000, 4, "elsewhere"));
  ASSERT_EQ(listed->status(), 0);
  EXPECT_EQ(listed->Frame[36], 1);  // blank parent
  ASSERT_EQ(d.call(kOpSeekToReadParentExtents, seek)->status(), 0);
  auto skipped = d.call(kOpSkipParentExtentBytes, extent);
  ASSERT_EQ(skipped->status(), 0);
  EXPECT_EQ(skipped->Frame[36], 1);  // nothing here: partial
  ASSERT_EQ(d.call(kOpCloseParent, parent)->status(), 0);
  EXPECT_EQ(server.openParents("teamed"), 0u);

  DataClient plain(server, 7);
  ASSERT_TRUE(plain.ready());
  ASSERT_EQ(plain.call(kOpStartObjectDataJob, startJob(plain.version(), "teamed"))->status(), 0);
  EXPECT_EQ(plain.call(kOpOpenParent, parent)->status(), 2630);
}

// A skip in two phases, beside the winners' match and store: its first
// phase holds the section as an open transaction (within the agreed
// overlap), its last phase makes the hole and completes it.
TEST_F(TeamedData, SkipInTwoPhasesHoldsTheSectionUntilItsLastPhase) {
  DataClient d(server, 7);
  ASSERT_NO_FATAL_FAILURE(writeFirstSection(d, 2));

  auto first = d.call(kOpTeamedSkipSection, skipSection(2, 5000, 4000, false), {}, 2);
  ASSERT_EQ(first->status(), 0);
  EXPECT_EQ(Bytes(first->Frame.begin() + 36, first->Frame.end()), (Bytes{2, 0, 0, 1}));  // nothing completed yet
  const struct {
    const char* what;
    Bytes records;
    uint8_t id;
  } refusals[] = {
      {"a first phase of the open transaction", skipSection(2, 9000, 100, false), 2},
      {"a last phase of another size", skipSection(2, 5000, 3999), 2},
      {"a last phase elsewhere", skipSection(2, 5001, 4000), 2},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(d.call(kOpTeamedSkipSection, r.records, {}, r.id)->status(), 2615);
  }
  EXPECT_EQ(d.call(kOpStoreSection, store(2, 5000, held, 0, {}, 0), {}, 2)->status(), 2615);
  // The next section follows the skipped one while the skip is open; a
  // third open transaction passes the agreed overlap of two.
  const std::vector<Bytes> next{chunkOf(3, 1000)};
  const Bytes nm = manifest(next);
  ASSERT_EQ(d.call(kOpMatchSection, match(3, 9000, next, uint32_t(nm.size())), nm, 3)->status(), 0);
  EXPECT_EQ(d.call(kOpTeamedSkipSection, skipSection(4, 10000, 100, false), {}, 4)->status(), 2615);

  auto last = d.call(kOpTeamedSkipSection, skipSection(2, 5000, 4000), {}, 2);
  ASSERT_EQ(last->status(), 0);
  EXPECT_EQ(Bytes(last->Frame.begin() + 36, last->Frame.end()), (Bytes{2, 0, 1, 2}));
  const Bytes nd = chunkData(next);
  ASSERT_EQ(d.call(kOpStoreSection, store(3, 9000, next, 1, next, uint32_t(nd.size())), nd, 3)->status(), 0);
  server.dataModel().withObject("teamed", server.model().object("teamed", "object")->Id,
                                [&](StoreData&, ObjectData& o) {
                                  EXPECT_EQ(10000u, o.Data.size());
                                  EXPECT_EQ(6000u, o.Data.dataBytes());  // the skipped 4000 bytes are a hole
                                });
}

Bytes manifestOf(uint8_t id, uint64_t offset, uint32_t size) {
  Bytes out;
  WireWriter(out).u8(id).u8(0).u64(offset).u32(size).u8(0).u8(0);
  return out;
}

Bytes allChunksOf(uint8_t id, uint64_t offset, uint32_t size) {
  Bytes out;
  WireWriter(out).u8(id).u8(0).u64(offset).u32(size).u32(0).u8(1).u8(1).u32(0);
  return out;
}

// Actual size and chunk count of a manifest reply.
std::pair<uint32_t, uint32_t> manifestSizes(const DataReply& reply) {
  WireReader in = reply.fields();
  in.u8();
  in.u8();
  const uint32_t actual = in.u32();
  return {actual, in.u32()};
}

// A member reading sections names the chunks of its own data only, while a
// section runs to its end; a skip stands for a manifest (first phase) and
// for its chunks (last phase), and the next section may begin up to one
// largest chunk after where this member's ended.
TEST_F(TeamedData, AMemberReadsSectionsOfItsOwnDataAndSkipsOthers) {
  DataClient d(server, 7);
  ASSERT_NO_FATAL_FAILURE(writeFirstSection(d));
  // Another member holds [5000, 9000); this one stores [9000, 10000).
  ASSERT_EQ(d.call(kOpTeamedSkipSection, skipSection(2, 5000, 4000), {}, 2)->status(), 0);
  const std::vector<Bytes> last{chunkOf(3, 1000)};
  const Bytes lm = manifest(last), ld = chunkData(last);
  ASSERT_EQ(d.call(kOpMatchSection, match(3, 9000, last, uint32_t(lm.size())), lm, 3)->status(), 0);
  ASSERT_EQ(d.call(kOpStoreSection, store(3, 9000, last, 1, last, uint32_t(ld.size())), ld, 3)->status(), 0);

  ASSERT_EQ(d.call(kOpSeekToReadSections, seekWriteSections(0, 1 << 20))->status(), 0);
  auto whole = d.call(kOpGetSectionManifest, manifestOf(1, 0, 10000), {}, 1);
  ASSERT_EQ(whole->status(), 0);
  EXPECT_EQ(manifestSizes(*whole), (std::pair<uint32_t, uint32_t>{10000, 3}));
  Bytes own = manifest(held);
  const Bytes lastRecord = manifest(last);
  own.insert(own.end(), lastRecord.begin(), lastRecord.end());
  EXPECT_EQ(whole->Payload, own);
  ASSERT_EQ(d.call(kOpGetSectionChunks, allChunksOf(1, 0, 10000), {}, 1)->status(), 0);

  ASSERT_EQ(d.call(kOpSeekToReadSections, seekWriteSections(0, 1 << 20))->status(), 0);
  EXPECT_EQ(d.call(kOpTeamedSkipSection, skipSection(1, 0, 5000), {}, 1)->status(), 2615);  // no first phase
  ASSERT_EQ(d.call(kOpTeamedSkipSection, skipSection(1, 0, 4000, false), {}, 1)->status(), 0);
  EXPECT_EQ(d.call(kOpGetSectionChunks, allChunksOf(1, 0, 4000), {}, 1)->status(), 2615);  // skipped
  // Another member's chunk took the section to 5000.
  auto next = d.call(kOpGetSectionManifest, manifestOf(2, 5000, 5000), {}, 2);
  ASSERT_EQ(next->status(), 0);
  EXPECT_EQ(manifestSizes(*next), (std::pair<uint32_t, uint32_t>{5000, 1}));
  ASSERT_EQ(d.call(kOpTeamedSkipSection, skipSection(1, 0, 5000), {}, 1)->status(), 0);
  ASSERT_EQ(d.call(kOpGetSectionChunks, allChunksOf(2, 5000, 5000), {}, 2)->status(), 0);
  // More than one largest chunk beyond is out of order.
  ASSERT_EQ(d.call(kOpSeekToReadSections, seekWriteSections(0, 1 << 20))->status(), 0);
  ASSERT_EQ(d.call(kOpTeamedSkipSection, skipSection(1, 0, 100, false), {}, 1)->status(), 0);
  EXPECT_EQ(d.call(kOpGetSectionManifest, manifestOf(2, 100 + 10620, 100), {}, 2)->status(), 2614);
}

// Bids for sections starting in a claimed range report every key as held.
TEST_F(TeamedData, ClaimedBidsReportEveryKey) {
  server.configure([](ServerConfig& cfg) { cfg.ClaimedBids = {{6000, 1000}}; });
  DataClient d(server, 7);
  ASSERT_NO_FATAL_FAILURE(writeFirstSection(d));
  const Sha1 unknown = sha1(chunkOf(9, 10));
  const Bytes keys(unknown.begin(), unknown.begin() + 8);
  struct Case {
    uint64_t offset;
    uint32_t matched;
  } cases[] = {{5000, 0}, {6000, 1}, {7000, 0}};
  uint8_t id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto reply = d.call(kOpTeamedBidSection, bid(id, c.offset, 1000, 1, 8, 8), keys, id);
    ASSERT_EQ(reply->status(), 0);
    EXPECT_EQ(getU32At(reply->Frame, 36 + 4 + 48 + 2), c.matched);
    EXPECT_EQ(reply->Payload.size(), 22u * c.matched);
    ASSERT_EQ(d.call(kOpTeamedSkipSection, skipSection(id, c.offset, 1000), {}, id)->status(), 0);
    ++id;
  }
}

// The space figures of a bid answer, from byte 40: disk capacity, free
// space, server user data stored, server size on disk, store user data
// stored, store size on disk.
std::array<uint64_t, 6> spaceFigures(const DataReply& reply) {
  WireReader in = reply.fields();
  in.size(48, "bid space statistics");
  std::array<uint64_t, 6> figures{};
  for (auto& f : figures) f = in.u64();
  return figures;
}

// A member's bid answers the space figures it is set to: by default the
// disk less what its store holds, else what a test asks for, the extra
// figures added to what the store holds.
TEST_F(TeamedData, BidSpaceFiguresAreTheMembersOwn) {
  DataClient d(server, 7);
  ASSERT_NO_FATAL_FAILURE(writeFirstSection(d));
  const Sha1 known = sha1(held[0]);
  const Bytes keys(known.begin(), known.begin() + 8);
  const uint64_t disk = uint64_t(1) << 40;
  struct Case {
    const char* name;
    BidSpace space;
    std::array<uint64_t, 6> figures;
  } cases[] = {
      {"defaults", {}, {disk, disk - 5000, 5000, 5000, 5000, 5000}},
      {"capacity", {1000000, std::nullopt, 0, 0}, {1000000, 995000, 5000, 5000, 5000, 5000}},
      {"capacity below the store", {4000, std::nullopt, 0, 0}, {4000, 0, 5000, 5000, 5000, 5000}},
      {"free space set apart", {1000000, 7, 0, 0}, {1000000, 7, 5000, 5000, 5000, 5000}},
      {"extra stored and on disk", {1000000, std::nullopt, 100, 20000}, {1000000, 975000, 5100, 25000, 5100, 25000}},
      {"extra saturates", {disk, std::nullopt, UINT64_MAX, 0}, {disk, disk - 5000, UINT64_MAX, 5000, UINT64_MAX, 5000}},
  };
  uint64_t offset = 5000;
  uint8_t id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.configure([&](ServerConfig& cfg) { cfg.Bid = c.space; });
    auto reply = d.call(kOpTeamedBidSection, bid(id, offset, 1000, 1, 8, 8), keys, id);
    ASSERT_EQ(reply->status(), 0);
    EXPECT_EQ(spaceFigures(*reply), c.figures);
    // Every section is bid for and skipped here, so the next one follows it.
    ASSERT_EQ(d.call(kOpTeamedSkipSection, skipSection(id, offset, 1000), {}, id)->status(), 0);
    offset += 1000;
    ++id;
  }
}

// A member set to a smaller section agrees it for section writes, raw or
// not, and refuses what passes it as it refuses what passes the
// capabilities; section reads keep the capabilities' limit.
TEST_F(TeamedData, WriteSectionSizeLimitIsAgreedAndHeld) {
  server.configure([](ServerConfig& cfg) { cfg.WriteSectionSizeLimit = 300000; });
  DataClient d(server, 7);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpTeamedDataModeSession, modeSession("teamed", 3, {}, "object"))->status(), 0);
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(7, "teamed"))->status(), 0);
  struct Case {
    const char* name;
    uint32_t asked;
    bool raw;
    uint32_t agreed;
  } cases[] = {
      {"above the limit", 1 << 20, false, 300000},
      {"raw above the limit", 1 << 22, true, 300000},
      {"below the limit", 200000, false, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes seek = seekWriteSections(0, c.asked);
    seek[9] = c.raw;
    auto reply = d.call(kOpSeekToWriteSections, seek);
    ASSERT_EQ(reply->status(), 0);
    EXPECT_EQ(getU32At(reply->Frame, 36), c.agreed);
  }
  ASSERT_EQ(d.call(kOpSeekToWriteSections, seekWriteSections(0, 1 << 20))->status(), 0);
  // The agreed size plus one largest variable-block chunk passes, a byte more does not.
  const uint32_t largest = 300000 + 10619;
  EXPECT_EQ(d.call(kOpTeamedBidSection, bid(1, 0, largest + 1, 0, 8, 0), {}, 1)->status(), 2604);
  EXPECT_EQ(d.call(kOpTeamedSkipSection, skipSection(1, 0, largest + 1), {}, 1)->status(), 2604);
  EXPECT_EQ(d.call(kOpTeamedSkipSection, skipSection(1, 0, largest), {}, 1)->status(), 0);
  const std::vector<Bytes> section{chunkOf(3, 60000), chunkOf(4, 60000), chunkOf(5, 60000), chunkOf(6, 60000),
                                   chunkOf(7, 60000), chunkOf(8, 60000)};
  const Bytes m = manifest(section);
  EXPECT_EQ(d.call(kOpMatchSection, match(2, largest, section, uint32_t(m.size())), m, 2)->status(), 2604);
  // The read seek's records lie as the write seek's, a reserved byte for the truncate flag.
  auto read = d.call(kOpSeekToReadSections, seekWriteSections(0, 1 << 20));
  ASSERT_EQ(read->status(), 0);
  EXPECT_EQ(getU32At(read->Frame, 36), 1u << 20);
}

// The program takes both from its command line.
TEST(TeamedDataProgram, BidSpaceAndWriteSectionLimitFromTheCommandLine) {
  ServerProcess program{{"--listen", "127.0.0.1:0", "--teamed-store", "t,uuid=00112233445566778899AABBCCDDEEFF",
                         "--teamed-object", "t/o,uuid=0F000000000000000000000000000000,creation=1", "--bid-space",
                         "capacity=1000000,stored=30", "--max-write-section", "300000"}};
  const std::string listening = program.line();
  ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
  const ServerConfig cfg;  // the program's credentials
  DataClient d(cfg, uint16_t(std::stoi(listening.substr(listening.rfind(':') + 1))), 7);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpTeamedDataModeSession, modeSession("t", 0, {}, "o"))->status(), 0);
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(7, "t", "o"))->status(), 0);
  auto seek = d.call(kOpSeekToWriteSections, seekWriteSections(0));
  ASSERT_EQ(seek->status(), 0);
  EXPECT_EQ(getU32At(seek->Frame, 36), 300000u);
  auto reply = d.call(kOpTeamedBidSection, bid(1, 0, 1000, 0, 8, 0), {}, 1);
  ASSERT_EQ(reply->status(), 0);
  EXPECT_EQ(spaceFigures(*reply), (std::array<uint64_t, 6>{1000000, 1000000, 30, 0, 30, 0}));
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

// A record frame: 40-byte header, then the data.
Bytes record(uint16_t partition, uint64_t offset, uint32_t start, const Bytes& valid, uint32_t physical,
             uint8_t compression, const Bytes& data) {
  Bytes out;
  WireWriter(out)
      .u16(partition)
      .u64(offset)
      .u32(start)
      .u32(uint32_t(valid.size()))
      .u32(physical)
      .u8(compression)
      .u8(0)
      .zeros(16)
      .bytes(data);
  return out;
}

Bytes lzo(const Bytes& in) {
  static const bool ready = lzo_init() == LZO_E_OK;
  EXPECT_TRUE(ready);
  Bytes out(in.size() + in.size() / 16 + 64 + 3);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = out.size();
  lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data());
  out.resize(n);
  return out;
}

Bytes write(uint32_t count, const Bytes& frames) {
  Bytes out;
  WireWriter(out).u32(count).u32(uint32_t(frames.size()));
  return out;
}

Bytes offsets(uint8_t v, const std::string& key, const std::vector<std::pair<uint16_t, uint64_t>>& entries,
              uint32_t capacity) {
  Bytes out;
  WireWriter w(out);
  if (v >= 8) w.string(key);
  w.u32(uint32_t(entries.size()));
  for (auto [id, offset] : entries) w.u16(id).u64(offset);
  if (capacity) w.u32(capacity);
  return out;
}

Bytes ids(uint8_t v, const std::string& key, const std::vector<uint16_t>& list, bool withKey = true) {
  Bytes out;
  WireWriter w(out);
  if (withKey && v >= 8) w.string(key);
  w.u16(uint16_t(list.size()));
  for (uint16_t id : list) w.u16(id);
  return out;
}

// Records written raw, compressed and as a tail read back whole from the
// record's start; stat, truncate and sync see the same partitions.
TEST_F(ScratchPad, RecordsWrittenReadBackAndTruncate) {
  const Bytes text(5000, 'x'), tail(100, 'y');
  Bytes block = chunkOf(3, 4096);
  Bytes frames = record(128, 0, 0, text, uint32_t(lzo(text).size()), 6, lzo(text));
  const Bytes raw = record(128, 65536, 0, tail, 100, 0, tail);
  frames.insert(frames.end(), raw.begin(), raw.end());
  const Bytes fixed = record(512, 4096, 0, block, 4096, 0, block);
  frames.insert(frames.end(), fixed.begin(), fixed.end());
  // A tail of the first record: bytes 6000..6099.
  const Bytes later = record(128, 0, 6000, tail, 100, 0, tail);
  frames.insert(frames.end(), later.begin(), later.end());

  DataClient d(server, 8, true);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(8))->status(), 0);
  auto wrote = d.call(kOpScratchPadWrite, write(4, frames), frames);
  ASSERT_EQ(wrote->status(), 0);
  EXPECT_EQ(wrote->Frame.size(), 36u);

  auto read = d.call(kOpScratchPadRead, offsets(8, "", {{128, 10}, {512, 4096}, {128, 65536}}, 1 << 20));
  ASSERT_EQ(read->status(), 0);
  ASSERT_EQ(read->Frame.size(), 46u);
  EXPECT_EQ(read->Frame[36], 0);
  EXPECT_EQ(getU32At(read->Frame, 38), 3u);
  EXPECT_EQ(getU32At(read->Frame, 42), read->Payload.size());
  Bytes first = text;
  first.resize(6000, 0);
  first.insert(first.end(), tail.begin(), tail.end());
  Bytes expected = record(128, 0, 0, first, 6100, 0, first);
  for (const Bytes& f : {fixed, raw}) expected.insert(expected.end(), f.begin(), f.end());
  EXPECT_EQ(read->Payload, expected);
  // A packed record over the start of a longer one overlays it.
  const Bytes head(3000, 'z');
  const Bytes over = record(128, 0, 0, head, uint32_t(lzo(head).size()), 6, lzo(head));
  ASSERT_EQ(d.call(kOpScratchPadWrite, write(1, over), over)->status(), 0);
  std::copy(head.begin(), head.end(), first.begin());
  EXPECT_EQ(d.call(kOpScratchPadRead, offsets(8, "", {{128, 0}}, 1 << 20))->Payload,
            record(128, 0, 0, first, 6100, 0, first));
  // Too small a buffer, or a record that is not there: partial, with what fits.
  auto small = d.call(kOpScratchPadRead, offsets(8, "", {{128, 0}, {512, 4096}}, 7000));
  EXPECT_EQ(small->Frame[36], 1);
  EXPECT_EQ(getU32At(small->Frame, 38), 1u);
  auto missing = d.call(kOpScratchPadRead, offsets(8, "", {{512, 0}}, 1 << 20));
  EXPECT_EQ(missing->Frame[36], 1);
  EXPECT_EQ(getU32At(missing->Frame, 38), 0u);

  auto stat = d.call(kOpScratchPadStat, ids(8, "", {128, 512, 700}));
  ASSERT_EQ(stat->status(), 0);
  ASSERT_EQ(stat->Frame.size(), 38u + 30 * 3);
  WireReader in(stat->Frame, 36);
  EXPECT_EQ(in.u16(), 3);
  struct Stat {
    uint16_t id;
    uint64_t logical, physical, blocks;
    uint32_t recordSize;
  } stats[] = {{128, 65636, 6200, 2, 65536}, {512, 8192, 4096, 1, 4096}, {700, 0, 0, 0, 0}};
  for (const auto& s : stats) {
    EXPECT_EQ(in.u16(), s.id);
    EXPECT_EQ(in.u64(), s.logical);
    EXPECT_EQ(in.u64(), s.physical);
    EXPECT_EQ(in.u64(), s.blocks);
    EXPECT_EQ(in.u32(), s.recordSize);
  }
  Bytes truncate;
  WireWriter(truncate).u32(2).u16(128).u64(3000).u16(512).u64(0);
  ASSERT_EQ(d.call(kOpScratchPadTruncate, truncate)->status(), 0);
  EXPECT_EQ(WireReader(d.call(kOpScratchPadStat, ids(8, "", {128}))->Frame, 40).u64(), 3000u);
  EXPECT_EQ(d.call(kOpScratchPadSync, ids(8, "", {128, 512}, false))->Frame.size(), 36u);

  // A parent's scratch pad from version 8, once the parent is open.
  Bytes parentKey;
  WireWriter(parentKey).string("other");
  EXPECT_EQ(d.call(kOpScratchPadStat, ids(8, "other", {128}))->status(), 2626);
  ASSERT_EQ(d.call(kOpOpenParent, parentKey)->status(), 0);
  EXPECT_EQ(d.call(kOpScratchPadRead, offsets(8, "other", {{128, 0}}, 1 << 20))->Frame[36], 1);
}

TEST_F(ScratchPad, RefusalsAndVerify) {
  const Bytes bytes(100, 'z');
  const Bytes frame = record(512, 0, 0, bytes, 4096, 0, bytes);
  struct Case {
    const char* what;
    uint8_t opcode;
    Bytes records, payload;
    uint16_t status;
  } cases[] = {
      {"a partition below 128", kOpScratchPadWrite, write(1, record(100, 0, 0, bytes, 100, 0, bytes)),
       record(100, 0, 0, bytes, 100, 0, bytes), 2651},
      {"another record size", kOpScratchPadWrite, write(1, record(512, 0, 0, bytes, 512, 0, bytes)),
       record(512, 0, 0, bytes, 512, 0, bytes), 2653},
      {"fewer records than counted", kOpScratchPadWrite, write(2, frame), frame, 2},
      {"no partitions to read", kOpScratchPadRead, offsets(8, "", {}, 1000), {}, 2650},
      {"a partition above 1023", kOpScratchPadStat, ids(8, "", {1024}), {}, 2651},
      {"no partitions to sync", kOpScratchPadSync, ids(8, "", {}, false), {}, 2650},
      {"checksum algorithm 4", kOpVerifyExtent, [] {
         Bytes b;
         WireWriter(b).u64(0).u64(10).u8(4);
         return b;
       }(), {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataClient d(server, 10);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(10))->status(), 0);
    ASSERT_EQ(d.call(kOpScratchPadWrite, write(1, frame), frame)->status(), 0);
    EXPECT_EQ(d.call(c.opcode, c.records, c.payload)->status(), c.status);
    EXPECT_FALSE(server.journal().back().Error.empty());
  }

  // Verify: only in the modes a client verifies in, reading bytes or sections
  // for their bytes; elsewhere refused as a read outside its mode, journalled.
  const Bytes object = chunkOf(4, 3000);
  fill("object", 0, object);
  DataClient d(server, 10);
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(10))->status(), 0);
  Bytes request;
  WireWriter(request).u64(1000).u64(2000).u8(2);
  auto readSections = [](bool raw) {
    Bytes b;
    WireWriter(b).u64(0).boolean(raw).u8(0).u32(1 << 20).u32(1 << 20).u32(1 << 20).u16(1);
    return b;
  };
  Bytes clone;
  WireWriter(clone).u64(3000).u8(0).u8(0).u32(1);
  const struct {
    const char* what;
    uint8_t seek;  // 0: none, the job's start
    Bytes records;
    uint16_t status;
  } modes[] = {
      {"no mode", 0, {}, 2606},
      {"writing bytes", kOpSeekToWriteBytes, seekWriteBytes(3000, 1 << 16), 2606},
      {"writing sections", kOpSeekToWriteSections, seekWriteSections(3000), 2606},
      {"cloning", kOpSeekToCloneExtents, clone, 2606},
      {"reading raw sections", kOpSeekToReadSections, readSections(true), 2606},
      {"reading sections", kOpSeekToReadSections, readSections(false), 0},
      {"reading bytes", kOpSeekToReadBytes, u64u32(0, 1 << 16), 0},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.what);
    if (m.seek) {
      ASSERT_EQ(d.call(m.seek, m.records)->status(), 0);
    }
    EXPECT_EQ(d.call(kOpVerifyExtent, request)->status(), m.status);
    EXPECT_EQ(server.journal().back().Error, m.status ? "verify outside a read mode" : "");
  }
  // The checksum of the extent in front of the field, its length behind.
  auto verified = d.call(kOpVerifyExtent, request);
  ASSERT_EQ(verified->status(), 0);
  ASSERT_EQ(verified->Frame.size(), 172u);
  EXPECT_EQ(getU32At(verified->Frame, 36), 128u);
  const Sha1 expected = sha1(Bytes(object.begin() + 1000, object.end()));
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), verified->Frame.begin() + 40));
  EXPECT_EQ(getU32At(verified->Frame, 168), 20u);
  request[15] = 0xD1;  // 2001 bytes: one past the end
  EXPECT_EQ(d.call(kOpVerifyExtent, request)->status(), 2608);
  request[15] = 0xD0;
  server.addFault(Fault{kOpVerifyExtent, 0, FaultKind::WrongNestedSize, 64});
  EXPECT_EQ(getU32At(d.call(kOpVerifyExtent, request)->Frame, 36), 64u);
}

}  // namespace
}  // namespace lodestar_test
