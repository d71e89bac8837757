// The data side of the test server on raw frames: the session's login and
// properties, object data jobs, section writes against the store's chunk
// index, byte writes and reads, overlapped extent reads, and the refusals.
// Record sizes are checked against the figures of the layout tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "DataHandlers.h"
#include "support/lodestar/ServerDataTestSupport.h"

namespace lodestar_test {
namespace {

using DataHandlers = DataServerTest;

TEST_F(DataHandlers, LoginPropertiesAndLogoutAtEveryVersion) {
  for (uint8_t v = 4; v <= 12; ++v) {
    SCOPED_TRACE(int(v));
    DataClient d(server, v, true);
    ASSERT_TRUE(d.ready());
    auto props = d.call(kOpDataGetServerProperties, [&] {
      Bytes r = serverPropertiesRequest(server.config(), v, server.port());
      return Bytes(r.begin() + 4 + credentialsSecureModeSize(v), r.end());
    }());
    ASSERT_TRUE(props);
    EXPECT_EQ(props->status(), 0);
    EXPECT_EQ(props->Frame[30], kTypeData);
    EXPECT_EQ(props->Frame[31], v);
    EXPECT_EQ(getU32At(props->Frame, 36), serverPropertiesSize(v));
    EXPECT_EQ(props->Frame.size(), 40 + serverPropertiesSize(v));
    ASSERT_TRUE(d.raw().send(requestFrame(kOpLogout, {}, v, d.nextExchId(), false, false, kTypeData)));
    auto bye = d.raw().frame();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->size(), 36u);
    EXPECT_EQ(statusOf(*bye), 0);
  }
}

TEST_F(DataHandlers, OpcodesOutsideTheVersionBandAreNotSupported) {
  Bytes seekOverlapped;
  WireWriter(seekOverlapped).u8(0).u8(0).u32(1 << 20).u32(8);
  struct Case {
    uint8_t version, opcode;
    Bytes records;
    uint16_t status;
  } cases[] = {
      {4, kOpObjectFlush, flush(4, 0), 2507},  // flush exists from 4; no job open
      {4, 54, {}, 316},                        // section reads from 5
      {11, kOpSeekToReadOverlapped, seekOverlapped, 316},  // overlapped reads from 12
      {12, kOpSeekToReadOverlapped, seekOverlapped, 2507},
      {12, 81, {}, 316},
      {12, 35, {}, 316},  // a command opcode on a data session
      {12, 49, {}, 316},  // in the band, no operation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.opcode));
    DataClient d(server, c.version);
    ASSERT_TRUE(d.ready());
    auto reply = d.call(c.opcode, c.records);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), c.status);
  }
}

TEST_F(DataHandlers, PayloadsAndPayloadIdsOnlyWhereTheOpcodeCarriesThem) {
  struct Case {
    uint8_t opcode;
    Bytes payload;
    uint8_t payId;
  } cases[] = {{kOpStartObjectDataJob, {1}, 0}, {kOpStartObjectDataJob, {}, 3}, {kOpWriteBytes, {}, 3}};
  for (const auto& c : cases) {
    DataClient d(server, 12);
    ASSERT_TRUE(d.ready());
    server.clearJournal();
    ASSERT_TRUE(d.send(c.opcode, startJob(12), c.payload, c.payId));
    EXPECT_FALSE(d.reply());  // link closed
    ASSERT_TRUE(eventually([&] { return !server.journal().empty(); }));
    EXPECT_TRUE(server.journal().back().Closed);
    EXPECT_NE(server.journal().back().Error.find("data opcode"), std::string::npos);
  }
}

TEST_F(DataHandlers, StartObjectDataJobCarriesWhatItsVersionCarries) {
  server.configure([](ServerConfig& c) { c.DefaultImplicitFlushFrequency = 77; });
  // Nested record sizes in reply order, as the layout tables give them.
  struct Case {
    uint8_t version;
    std::vector<uint32_t> sizes;
  } cases[] = {{4, {}}, {5, {1119, 717, 859}}, {6, {1419, 18092, 955}}, {12, {1493, 18103, 979}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.version));
    const uint8_t v = c.version;
    DataClient d(server, v);
    ASSERT_TRUE(d.ready());
    auto reply = d.call(kOpStartObjectDataJob, startJob(v));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status(), 0);
    WireReader in = reply->fields();
    if (v == 4) {
      EXPECT_EQ(in.u64(), 0u);  // data size
      in.size(1, "write policy");
      EXPECT_EQ(in.u8(), 2);
      in.size(5, "storage mode");
      in.bytes(5);
    } else {
      for (uint32_t size : c.sizes) {
        in.size(size, "record");
        in.bytes(size);
      }
      EXPECT_EQ(in.u64(), 77u);
      if (v >= 6) {
        in.size(8, "key hash policy");
        in.bytes(8);
      }
    }
    EXPECT_NE(in.u64(), 0u);  // job id
    if (v >= 6) {
      in.size(28, "job teaming");
      in.bytes(28);
    }
    EXPECT_TRUE(in.ok()) << in.error();
    EXPECT_EQ(in.remaining(), 0u);
    // One job per session.
    EXPECT_EQ(d.call(kOpStartObjectDataJob, startJob(v))->status(), 2507);
  }
}

TEST_F(DataHandlers, StartObjectDataJobOnAMissingStoreOrObject) {
  DataClient d(server, 12);
  ASSERT_TRUE(d.ready());
  EXPECT_EQ(d.call(kOpStartObjectDataJob, startJob(12, "nostore"))->status(), 2210);
  EXPECT_EQ(d.call(kOpStartObjectDataJob, startJob(12, "store", "noobject"))->status(), 2309);
  EXPECT_EQ(d.call(kOpStartObjectDataJob, startJob(12, "store", "object"))->status(), 0);
}

// Three sections, the second repeating the first's chunks: the second match
// asks for nothing, its store carries no chunk, and the index holds each
// chunk once; flush and finish report the object.
TEST_F(DataHandlers, SectionWritesStoreEachChunkOnce) {
  for (uint8_t v : {uint8_t(5), uint8_t(12)}) {
    SCOPED_TRACE(int(v));
    DataClient d(server, v, true);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(v))->status(), 0);
    auto seek = d.call(kOpSeekToWriteSections, seekWriteSections(0));
    ASSERT_EQ(seek->status(), 0);
    ASSERT_EQ(seek->Frame.size(), 50u);

    const std::vector<Bytes> one{chunkOf(1, 4000), chunkOf(2, 3000)}, three{chunkOf(3, 5000)};
    const std::vector<std::pair<std::vector<Bytes>, size_t>> sections{{one, 2}, {one, 0}, {three, 1}};
    uint64_t offset = 0;
    Bytes expected;
    for (size_t i = 0; i < sections.size(); ++i) {
      const auto& [chunks, unmatched] = sections[i];
      const uint8_t id = uint8_t(i + 1);
      const Bytes m = manifest(chunks);
      auto matched = d.call(kOpMatchSection, match(id, offset, chunks, uint32_t(m.size())), m, id);
      ASSERT_TRUE(matched);
      ASSERT_EQ(matched->status(), 0);
      ASSERT_EQ(matched->Frame.size(), 48u);
      WireReader in = matched->fields();
      EXPECT_EQ(in.u8(), id);
      in.u8();
      EXPECT_EQ(in.u32(), unmatched);
      EXPECT_EQ(matched->Payload.size(), unmatched * 22);
      std::vector<Bytes> sent(chunks.begin(), chunks.begin() + long(unmatched));
      const Bytes data = chunkData(sent);
      auto stored = d.call(kOpStoreSection, store(id, offset, chunks, uint32_t(unmatched), sent, uint32_t(data.size())),
                           data, id);
      ASSERT_TRUE(stored);
      ASSERT_EQ(stored->status(), 0);
      ASSERT_EQ(stored->Frame.size(), 40u);
      EXPECT_EQ(stored->Frame[36], id);
      EXPECT_EQ(stored->Frame[38], 1);  // sections stored
      EXPECT_EQ(stored->Frame[39], id);
      for (const auto& c : chunks) expected.insert(expected.end(), c.begin(), c.end());
      offset += sizeOf(chunks);
    }
    server.dataModel().withStore("store", [&](StoreData& s) {
      EXPECT_EQ(s.Chunks.size(), 3u);
      EXPECT_EQ(s.ChunkBytes, 12000u);
    });
    auto flushed = d.call(kOpObjectFlush, flush(v, offset));
    ASSERT_EQ(flushed->status(), 0);
    WireReader in = flushed->fields();
    EXPECT_EQ(in.u64(), offset);
    if (v >= 6) {
      EXPECT_EQ(in.u64(), offset);  // data stored
    }
    in.size(jobStatisticsSize(v), "job statistics");
    EXPECT_EQ(jobStatisticsSize(v), v == 5 ? 5740u : 3216u);
    EXPECT_EQ(in.u64(), 0u);  // run time
    EXPECT_EQ(flushed->Frame.size(), 36 + (v >= 6 ? 16 : 8) + 4 + jobStatisticsSize(v));
    EXPECT_EQ(server.model().object("store", "object")->DataSize, offset);

    ASSERT_EQ(d.call(kOpSeekToReadBytes, u64u32(0, 1 << 20))->status(), 0);
    auto read = d.call(kOpReadBytes, u64u32(0, 1 << 20));
    ASSERT_EQ(read->status(), 0);
    EXPECT_EQ(read->Frame[36], 1);  // partial: the object is shorter
    EXPECT_EQ(getU32At(read->Frame, 37), expected.size());
    EXPECT_EQ(read->Payload, expected);

    auto finished = d.call(kOpFinishObjectDataJob, pipelineStatistics(v));
    ASSERT_EQ(finished->status(), 0);
    EXPECT_EQ(getU32At(finished->Frame, 36), v == 5 ? 8084u : 10825u);
    EXPECT_EQ(finished->Frame.size(), 40 + objectDataJobSize(v));
    // The job is over: flushing needs a new one.
    EXPECT_EQ(d.call(kOpObjectFlush, flush(v, 0))->status(), 2507);
    server.dataModel().withStore("store", [](StoreData& s) { s = StoreData{}; });
  }
}

// A section naming a new chunk twice and one the store holds: the match asks
// for each new chunk once, where it first comes; two stores, the first not
// all, complete it, and it reads back whole.
TEST_F(DataHandlers, SectionStoredInTwoPartsAsksForEachNewChunkOnce) {
  DataClient d(server, 12);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(12))->status(), 0);
  ASSERT_EQ(d.call(kOpSeekToWriteSections, seekWriteSections(0))->status(), 0);
  const Bytes a = chunkOf(1, 3000), b = chunkOf(2, 2000), c = chunkOf(3, 1000);
  const std::vector<Bytes> held{b}, section{a, b, a, c};
  const Bytes heldManifest = manifest(held), heldData = chunkData(held);
  ASSERT_EQ(d.call(kOpMatchSection, match(1, 0, held, uint32_t(heldManifest.size())), heldManifest, 1)->status(), 0);
  ASSERT_EQ(d.call(kOpStoreSection, store(1, 0, held, 1, held, uint32_t(heldData.size())), heldData, 1)->status(), 0);

  const Bytes m = manifest(section);
  auto matched = d.call(kOpMatchSection, match(2, sizeOf(held), section, uint32_t(m.size())), m, 2);
  ASSERT_EQ(matched->status(), 0);
  EXPECT_EQ(getU32At(matched->Frame, 38), 2u);
  EXPECT_EQ(matched->Payload, manifest({a, c}));
  auto storePart = [&](const std::vector<Bytes>& sent, uint32_t unmatched, bool all) {
    const Bytes data = chunkData(sent);
    Bytes records = store(2, sizeOf(held), section, unmatched, sent, uint32_t(data.size()));
    records[27] = all;  // all chunks provided
    return d.call(kOpStoreSection, records, data, 2);
  };
  auto first = storePart({c}, 2, false);
  ASSERT_EQ(first->status(), 0);
  EXPECT_EQ(first->Frame[38], 0);  // not stored yet: a is missing
  // What the first part brought is no longer asked for; the rest is.
  EXPECT_EQ(storePart({c}, 1, true)->status(), 2617);
  auto second = storePart({a}, 1, true);
  ASSERT_EQ(second->status(), 0);
  EXPECT_EQ(second->Frame[38], 1);
  ASSERT_EQ(d.call(kOpSeekToReadBytes, u64u32(0, 1 << 20))->status(), 0);
  Bytes expected;
  for (const Bytes& chunk : {b, a, b, a, c}) expected.insert(expected.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(d.call(kOpReadBytes, u64u32(0, 1 << 20))->Payload, expected);
}

TEST_F(DataHandlers, SectionRequestsThatBreakTheTransactionAreRefused) {
  const std::vector<Bytes> chunks{chunkOf(7, 1000), chunkOf(8, 1500)};
  const Bytes m = manifest(chunks);
  const Bytes data = chunkData(chunks);
  Bytes wrongHash = data;
  wrongHash.back() ^= 1;
  Bytes reservedSet = match(1, 0, chunks, uint32_t(m.size()));
  reservedSet[1] = 1;
  struct Case {
    const char* what;
    bool seek, matchFirst;
    uint8_t opcode;
    Bytes records, payload;
    uint8_t payId;
    uint16_t status;
  } cases[] = {
      {"match before seek", false, false, kOpMatchSection, match(1, 0, chunks, uint32_t(m.size())), m, 1, 2620},
      {"payload id other than the transaction", true, false, kOpMatchSection, match(1, 0, chunks, uint32_t(m.size())),
       m, 2, 2},
      {"reserved byte", true, false, kOpMatchSection, reservedSet, m, 1, 2},
      {"manifest shorter than its count", true, false, kOpMatchSection,
       match(1, 0, chunks, uint32_t(m.size() - 22)), Bytes(m.begin(), m.end() - 22), 1, 2616},
      {"section not where the last ended", true, false, kOpMatchSection, match(1, 4096, chunks, uint32_t(m.size())), m,
       1, 2614},
      {"store without a match", true, false, kOpStoreSection, store(1, 0, chunks, 2, chunks, uint32_t(data.size())),
       data, 1, 2615},
      {"chunk that does not hash to its name", true, true, kOpStoreSection,
       store(1, 0, chunks, 2, chunks, uint32_t(data.size())), wrongHash, 1, 2617},
      {"fewer chunks than all provided says", true, true, kOpStoreSection,
       store(1, 0, chunks, 2, {chunks[0]}, uint32_t(chunkData({chunks[0]}).size())), chunkData({chunks[0]}), 1, 2617},
      {"unmatched count of another transaction", true, true, kOpStoreSection,
       store(1, 0, chunks, 1, chunks, uint32_t(data.size())), data, 1, 2615},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataClient d(server, 12);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(12))->status(), 0);
    if (c.seek) {
      ASSERT_EQ(d.call(kOpSeekToWriteSections, seekWriteSections(0))->status(), 0);
    }
    if (c.matchFirst) {
      ASSERT_EQ(d.call(kOpMatchSection, match(1, 0, chunks, uint32_t(m.size())), m, 1)->status(), 0);
    }
    auto reply = d.call(c.opcode, c.records, c.payload, c.payId);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), c.status);
    EXPECT_FALSE(server.journal().back().Error.empty());
  }
  server.dataModel().withStore("store", [](StoreData& s) { EXPECT_TRUE(s.Chunks.empty()); });
}

// A written section ends on a chunk boundary, so it may pass the agreed
// size by one largest chunk of the object's mode: 10619 bytes for variable
// blocks, the block for fixed blocks; one byte more is refused.
TEST_F(DataHandlers, WrittenSectionsMayPassTheAgreedSizeByOneLargestChunk) {
  StoredObject fixed;
  fixed.Key = "fixed";
  fixed.Mode = StorageMode{2, 4096};
  ASSERT_EQ(server.model().createObject("store", fixed), 0);
  constexpr uint32_t kAgreed = 1 << 20;
  struct Case {
    const char* object;
    uint32_t beyond;  // bytes past the agreed size
    uint16_t status;
  } cases[] = {{"object", 10619, 0}, {"object", 10620, 2604}, {"fixed", 4096, 0}, {"fixed", 4097, 2604}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " +" + std::to_string(c.beyond));
    std::vector<Bytes> chunks;
    for (uint32_t left = kAgreed + c.beyond; left > 0;) {
      const uint32_t n = std::min<uint32_t>(left, 60000);
      chunks.push_back(chunkOf(uint8_t(chunks.size()), n));
      left -= n;
    }
    const Bytes m = manifest(chunks);
    DataClient d(server, 12);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(12, "store", c.object))->status(), 0);
    auto seek = d.call(kOpSeekToWriteSections, seekWriteSections(0, kAgreed));
    ASSERT_EQ(seek->status(), 0);
    ASSERT_EQ(getU32At(seek->Frame, 36), kAgreed);
    EXPECT_EQ(d.call(kOpMatchSection, match(1, 0, chunks, uint32_t(m.size())), m, 1)->status(), c.status);
  }
}

// Ranges that run past the largest offset are malformed and change nothing.
TEST_F(DataHandlers, RangesThatWrapAreRefused) {
  const std::vector<Bytes> chunks{chunkOf(7, 1000), chunkOf(8, 1500)};
  const Bytes m = manifest(chunks);
  const uint64_t nearEnd = UINT64_MAX - 100;
  {
    DataClient d(server, 12);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(12))->status(), 0);
    ASSERT_EQ(d.call(kOpSeekToWriteSections, seekWriteSections(nearEnd))->status(), 0);
    EXPECT_EQ(d.call(kOpMatchSection, match(1, nearEnd, chunks, uint32_t(m.size())), m, 1)->status(), 2);
  }
  {
    DataClient d(server, 5);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(5))->status(), 0);
    ASSERT_EQ(d.call(kOpSeekToWriteBytes, seekWriteBytes(0, 1 << 20))->status(), 0);
    EXPECT_EQ(d.call(kOpWriteBytes, u64u32(nearEnd, 1000), Bytes(1000, 1))->status(), 2);
    EXPECT_NE(server.journal().back().Error.find("wraps"), std::string::npos);
  }
  server.dataModel().withStore("store", [](StoreData& s) {
    EXPECT_TRUE(s.Chunks.empty());
    for (const auto& [id, o] : s.Objects) EXPECT_EQ(o.Data.size(), 0u) << id;
  });
}

// A store of a whole 1 MiB section is checked on several threads, while it
// arrives, plain or compressed; the fault refused is still the first in
// record order, whatever follows it.
TEST_F(DataHandlers, LargeStoreRefusesTheFirstFaultInRecordOrder) {
  constexpr size_t kChunk = 8000, kRecord = 23 + kChunk;
  std::vector<Bytes> chunks;
  for (int i = 0; i < 120; ++i) chunks.push_back(chunkOf(uint8_t(i + 1), kChunk));
  const Bytes m = manifest(chunks);
  const Bytes sound = chunkData(chunks);
  enum Spoil { Bytes0, Hash, Algorithm };
  auto spoil = [](Bytes& data, size_t record, Spoil how) {
    const size_t at = record * kRecord;
    if (how == Bytes0) data[at + 23] ^= 1;
    if (how == Hash) data[at] ^= 1;
    if (how == Algorithm) data[at + 22] = 9;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, Spoil>> spoils;
    const char* refusal;  // empty: stored
  } cases[] = {
      {"sound", {}, ""},
      {"bad bytes late", {{110, Bytes0}}, "does not hash to its name"},
      {"bad bytes before an unasked chunk", {{40, Bytes0}, {90, Hash}}, "does not hash to its name"},
      {"unasked chunk before bad bytes", {{40, Hash}, {90, Bytes0}}, "was not asked for"},
      {"unknown algorithm before bad bytes", {{3, Algorithm}, {90, Bytes0}}, "compression algorithm 9"},
  };
  for (const auto& c : cases)
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(std::string(c.what) + (compressed ? ", compressed" : ""));
    server.dataModel().withStore("store", [](StoreData& s) { s = StoreData{}; });
    DataClient d(server, 12, compressed);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(12))->status(), 0);
    ASSERT_EQ(d.call(kOpSeekToWriteSections, seekWriteSections(0))->status(), 0);
    ASSERT_EQ(d.call(kOpMatchSection, match(1, 0, chunks, uint32_t(m.size())), m, 1)->status(), 0);
    Bytes data = sound;
    for (const auto& [record, how] : c.spoils) spoil(data, record, how);
    auto reply = d.call(kOpStoreSection, store(1, 0, chunks, 120, chunks, uint32_t(data.size())), data, 1);
    ASSERT_TRUE(reply);
    const std::string error = server.journal().back().Error;
    size_t stored = 0;
    server.dataModel().withStore("store", [&](StoreData& s) { stored = s.Chunks.size(); });
    if (*c.refusal == 0) {
      EXPECT_EQ(reply->status(), 0);
      EXPECT_EQ(reply->Frame[38], 1);  // sections stored
      EXPECT_EQ(stored, 120u);
    } else {
      EXPECT_EQ(reply->status(), 2617);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_EQ(stored, 0u);
    }
  }
}

TEST_F(DataHandlers, BytesWrittenCompressedReadBackEqual) {
  DataClient d(server, 5, true);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(5))->status(), 0);
  auto seek = d.call(kOpSeekToWriteBytes, seekWriteBytes(0, 1 << 20));
  ASSERT_EQ(seek->status(), 0);
  EXPECT_EQ(getU32At(seek->Frame, 36), 1u << 20);
  Bytes text(100000);
  for (size_t i = 0; i < text.size(); ++i) text[i] = uint8_t("compressible "[i % 13]);
  auto wrote = d.call(kOpWriteBytes, u64u32(4096, uint32_t(text.size())), text);
  ASSERT_EQ(wrote->status(), 0);
  EXPECT_EQ(wrote->Frame.size(), 36u);
  // Went compressed: fewer bytes crossed than were written.
  EXPECT_LT(server.journal().back().PayloadSize, text.size());
  // Reading is its own mode.
  EXPECT_EQ(d.call(kOpReadBytes, u64u32(0, 10))->status(), 2606);
  ASSERT_EQ(d.call(kOpSeekToReadBytes, u64u32(0, 1 << 20))->status(), 0);
  EXPECT_EQ(d.call(kOpWriteBytes, u64u32(0, 1), Bytes{1})->status(), 2605);
  auto all = d.call(kOpReadBytes, u64u32(0, uint32_t(4096 + text.size())));
  ASSERT_EQ(all->status(), 0);
  EXPECT_EQ(all->Frame.size(), 41u);
  EXPECT_EQ(all->Frame[36], 0);
  Bytes expected(4096, 0);  // the hole in front reads as zeros
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(all->Payload, expected);
  // Near the end: a short count and the partial flag; past it: refused.
  auto tail = d.call(kOpReadBytes, u64u32(4096 + text.size() - 10, 100));
  EXPECT_EQ(tail->Frame[36], 1);
  EXPECT_EQ(getU32At(tail->Frame, 37), 10u);
  EXPECT_EQ(d.call(kOpReadBytes, u64u32(4096 + text.size(), 100))->status(), 2608);
  // Faults for the client's tests: a partial-data byte of 2.
  server.addFault(Fault{kOpReadBytes, 0, FaultKind::BooleanTwo, 0});
  EXPECT_EQ(d.call(kOpReadBytes, u64u32(0, 10))->Frame[36], 2);
  server.clearFaults();
  // A payload that differs from its announced size is malformed.
  ASSERT_EQ(d.call(kOpSeekToWriteBytes, seekWriteBytes(0, 1 << 20, true))->status(), 0);
  EXPECT_EQ(d.call(kOpWriteBytes, u64u32(0, 5), Bytes{1, 2, 3})->status(), 2);
}

// A version-6 job on "store"/"object" with data written from offset 0 and
// not flushed yet, for the flush faults to act on.
void writeBeforeFlush(DataClient& d, const Bytes& data) {
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(6))->status(), 0);
  ASSERT_EQ(d.call(kOpSeekToWriteBytes, seekWriteBytes(0, 1 << 20))->status(), 0);
  ASSERT_EQ(d.call(kOpWriteBytes, u64u32(0, uint32_t(data.size())), data)->status(), 0);
}

// The short-flush fault really cuts the object: the reply, the command
// side's listing and later reads agree on what is left.
// While its immutability stamp holds, an object is read but not written:
// each seek that writes (bytes, sections, clones, with truncation or not) is
// refused as a read-only object and journalled, and the object keeps its
// bytes; once the server's clock passes the stamp it takes writes again.
TEST_F(DataHandlers, StampedObjectTakesNoWritesWhileTheStampHolds) {
  const Bytes held = chunkOf(7, 5000);
  fill("object", 0, held);
  const uint64_t until = uint64_t(std::time(nullptr)) + 600;
  ASSERT_EQ(server.model().updateObject("store", "object",
                                        [&](StoredObject& o) { o.Tags = "Immutable " + std::to_string(until); }),
            0);
  DataClient d(server, 12);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(12))->status(), 0);
  Bytes clone;
  WireWriter(clone).u64(0).u8(1).u8(0).u32(1);
  const struct {
    const char* what;
    uint8_t opcode;
    Bytes records;
  } writes[] = {
      {"appending bytes", kOpSeekToWriteBytes, seekWriteBytes(5000, 1 << 16)},
      {"truncating bytes", kOpSeekToWriteBytes, seekWriteBytes(0, 1 << 16, true)},
      {"appending sections", kOpSeekToWriteSections, seekWriteSections(5000)},
      {"cloning over it", kOpSeekToCloneExtents, clone},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(d.call(w.opcode, w.records)->status(), 2635);
    EXPECT_EQ(server.journal().back().Error, "write: object object is immutable until " + std::to_string(until));
  }
  ASSERT_EQ(d.call(kOpSeekToReadBytes, u64u32(0, 1 << 16))->status(), 0);
  EXPECT_EQ(d.call(kOpReadBytes, u64u32(0, 5000))->Payload, held);

  server.configure([](ServerConfig& c) { c.ClockOffsetSeconds = 601; });
  for (const auto& w : writes) EXPECT_EQ(d.call(w.opcode, w.records)->status(), 0) << w.what;
}

// A client pipeline statistics record is read as the client reads it: each
// nested record's size, the booleans and the UUID lengths of the changed
// block tracking statistics. One field spoiled refuses the flush and the
// finish alike (status 2, journalled); the job goes on and ends with a sound
// record.
TEST_F(DataHandlers, PipelineStatisticsAreCheckedAsTheClientReadsThem) {
  const struct {
    const char* what;
    uint8_t version;
    uint32_t at;  // within the record
    uint32_t is, spoiled;
    bool byte;  // a one-byte field
  } cases[] = {
      {"callback statistics 8 bytes too large", 12, 657, 168, 176, false},
      {"transport statistics", 12, 829, 88, 87, false},
      {"client scratch pad statistics", 12, 921, 160, 0, false},
      {"CA statistics", 12, 1085, 48, 49, false},
      {"CBT statistics", 12, 1137, 3123, 2805, false},
      {"CBT rolled-up flag", 12, 1141, 0, 2, true},
      {"CBT first teamed job UUID", 12, 1141 + 554, 16, 15, false},
      {"CBT allocation map statistics", 12, 1141 + 2346, 76, 77, false},
      {"CBT difference map statistics", 12, 1141 + 2426, 76, 75, false},
      {"CBT volume thread statistics", 12, 1141 + 2506, 248, 160, false},
      {"CBT hash thread statistics", 12, 1141 + 2758, 28, 29, false},
      {"CBT object thread statistics", 12, 1141 + 2790, 152, 80, false},
      {"CBT random read statistics", 12, 1141 + 2954, 165, 33, false},
      {"CBT random read parent-extent flag", 12, 1141 + 2958, 0, 2, true},
      {"CBT random read overlapped read statistics", 12, 1141 + 2958 + 41, 120, 121, false},
      {"overlapped read statistics", 12, 4264, 120, 128, false},
      {"extended client statistics", 12, 4388, 1040, 1048, false},
      {"callback statistics of version 6", 7, 544, 128, 48, false},
      {"CBT volume thread statistics of version 12", 11, 989 + 2488, 160, 248, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataClient d(server, c.version);
    ASSERT_TRUE(d.ready());
    ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(c.version))->status(), 0);
    const Bytes sound = pipelineStatistics(c.version);  // the size in front, then the record
    Bytes spoiled = sound;
    const size_t at = 4 + c.at;
    if (c.byte) {
      ASSERT_EQ(spoiled.at(at), c.is);
      spoiled[at] = uint8_t(c.spoiled);
    } else {
      ASSERT_EQ(getU32At(spoiled, at), c.is);
      putU32At(spoiled, at, c.spoiled);
    }
    Bytes flushRecords;
    WireWriter(flushRecords).u64(0).bytes(spoiled).u8(0).u8(0);
    const std::pair<uint8_t, const Bytes&> requests[] = {{kOpObjectFlush, flushRecords},
                                                          {kOpFinishObjectDataJob, spoiled}};
    for (const auto& [opcode, records] : requests) {
      EXPECT_EQ(d.call(opcode, records)->status(), 2) << int(opcode);
      EXPECT_NE(server.journal().back().Error.find("client pipeline statistics: "), std::string::npos)
          << server.journal().back().Error;
    }
    EXPECT_EQ(d.call(kOpObjectFlush, flush(c.version, 0))->status(), 0);
    EXPECT_EQ(d.call(kOpFinishObjectDataJob, sound)->status(), 0);
  }
}

TEST_F(DataHandlers, ShortFlushCutsTheObjectItReports) {
  DataClient d(server, 6);
  const Bytes data = chunkOf(7, 10000);
  ASSERT_NO_FATAL_FAILURE(writeBeforeFlush(d, data));
  server.addFault(Fault{kOpObjectFlush, 2, FaultKind::ShortFlush, 4000});
  server.addFault(Fault{kOpObjectFlush, 3, FaultKind::ShortFlush, 0});
  // Call 1 untouched; call 2 loses 4000 bytes; call 3 one byte, by default.
  for (const uint64_t size : {10000u, 6000u, 5999u}) {
    auto flushed = d.call(kOpObjectFlush, flush(6, data.size()));
    ASSERT_EQ(flushed->status(), 0);
    WireReader in = flushed->fields();
    EXPECT_EQ(in.u64(), size);
    EXPECT_EQ(in.u64(), size);  // data stored
    EXPECT_EQ(server.model().object("store", "object")->DataSize, size);
  }
  ASSERT_EQ(d.call(kOpSeekToReadBytes, u64u32(0, 1 << 20))->status(), 0);
  auto read = d.call(kOpReadBytes, u64u32(0, 1 << 20));
  ASSERT_EQ(read->status(), 0);
  EXPECT_EQ(read->Payload, Bytes(data.begin(), data.begin() + 5999));
}

// The other-size fault only misreports: the object keeps what it holds.
TEST_F(DataHandlers, FlushOtherSizeReportsAnotherSizeOnly) {
  DataClient d(server, 6);
  const Bytes data = chunkOf(7, 10000);
  ASSERT_NO_FATAL_FAILURE(writeBeforeFlush(d, data));
  server.addFault(Fault{kOpObjectFlush, 1, FaultKind::FlushOtherSize, 0});
  server.addFault(Fault{kOpObjectFlush, 2, FaultKind::FlushOtherSize, 500});
  for (const uint64_t size : {10001u, 10500u, 10000u}) {
    auto flushed = d.call(kOpObjectFlush, flush(6, data.size()));
    ASSERT_EQ(flushed->status(), 0);
    EXPECT_EQ(flushed->fields().u64(), size);
    EXPECT_EQ(server.model().object("store", "object")->DataSize, 10000u);
  }
}

// Requests go out back to back; replies come in request order with the slot
// of each, after an injected latency per reply.
TEST_F(DataHandlers, OverlappedReadsAnswerInOrder) {
  Bytes object = chunkOf(42, 2 << 20);
  server.dataModel().withObject("store", server.model().object("store", "object")->Id,
                                [&](StoreData&, ObjectData& o) { o.Data.write(0, object); });
  server.addFault(Fault{kOpReadOverlapped, 0, FaultKind::Delay, 1});
  DataClient d(server, 12);
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(d.call(kOpStartObjectDataJob, startJob(12))->status(), 0);
  EXPECT_EQ(d.call(kOpReadOverlapped, {})->status(), 2);  // malformed before anything else
  Bytes seek;
  WireWriter(seek).u8(0).u8(0).u32(1 << 20).u32(100);
  auto agreed = d.call(kOpSeekToReadOverlapped, seek);
  ASSERT_EQ(agreed->status(), 0);
  EXPECT_EQ(getU32At(agreed->Frame, 40), 64u);  // capped at the server's maximum in flight

  auto request = [&](const std::string& key, uint64_t offset, uint64_t size, uint32_t slot) {
    Bytes r;
    WireWriter(r).u32(280).string(key).u32(16).u64(offset).u64(size).u32(slot);
    return r;
  };
  std::mt19937_64 rng(7);
  struct Sent {
    uint64_t offset, size;
    uint32_t slot;
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<Sent> sent;
    for (uint32_t slot = 0; slot < 64; ++slot) {
      const uint64_t size = 1 + rng() % (256 << 10), offset = rng() % (object.size() - size);
      sent.push_back({offset, size, slot});
    }
    // Sending and receiving on their own threads, as a client does.
    bool allSent = true;
    std::thread transmit([&] {
      for (const auto& s : sent) allSent = d.send(kOpReadOverlapped, request("object", s.offset, s.size, s.slot)) && allSent;
    });
    struct Join {
      std::thread& t;
      ~Join() { t.join(); }
    } join{transmit};
    for (const auto& s : sent) {
      auto reply = d.reply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status(), 0);
      ASSERT_EQ(reply->Frame.size(), 46u);
      EXPECT_EQ(getU32At(reply->Frame, 36), s.slot);
      EXPECT_EQ(reply->Frame[40] << 8 | reply->Frame[41], 0);
      ASSERT_EQ(getU32At(reply->Frame, 42), s.size);
      EXPECT_TRUE(std::equal(reply->Payload.begin(), reply->Payload.end(), object.begin() + long(s.offset)));
    }
  }
  // A read past the end answers what there is with a soft partial-data status;
  // an unknown object with not found; a slot beyond 63 is malformed.
  auto partial = d.call(kOpReadOverlapped, request("object", object.size() - 5, 50, 9));
  EXPECT_EQ(partial->status(), 0);
  EXPECT_EQ(partial->Frame[40] << 8 | partial->Frame[41], 2607);
  EXPECT_EQ(partial->Payload.size(), 5u);
  auto missing = d.call(kOpReadOverlapped, request("nothing", 0, 50, 10));
  EXPECT_EQ(missing->Frame[40] << 8 | missing->Frame[41], 2309);
  EXPECT_EQ(d.call(kOpReadOverlapped, request("object", 0, 50, 64))->status(), 2);
  // Faults for the client's tests: slot 65 on the next reply.
  server.addFault(Fault{kOpReadOverlapped, 0, FaultKind::CountAboveArray, 0});
  EXPECT_EQ(getU32At(d.call(kOpReadOverlapped, request("object", 0, 50, 3))->Frame, 36), 65u);
}

TEST(Sha1Order, SameAsBytewiseOrder) {
  std::mt19937 random(5);
  auto digest = [&] {
    Sha1 h{};
    for (auto& b : h) b = uint8_t(random() % 3 == 0 ? 0xFF : random());
    return h;
  };
  for (int i = 0; i < 2000; ++i) {
    Sha1 a = digest(), b = digest();
    // Every length of shared prefix, so that each byte decides somewhere.
    const size_t shared = size_t(i) % 21;
    std::copy_n(a.begin(), shared, b.begin());
    SCOPED_TRACE(shared);
    ASSERT_EQ(Sha1Less{}(a, b), std::less<Sha1>{}(a, b));
    ASSERT_EQ(Sha1Less{}(b, a), std::less<Sha1>{}(b, a));
  }
}

TEST_F(DataHandlers, ExtentMapKeepsDataAndHoles) {
  ExtentMap m;
  m.write(10, Bytes(10, 1));
  m.write(30, Bytes(5, 2));
  m.write(15, Bytes(20, 3));  // overlaps the end of one run and all of the next
  using E = ExtentMap::Extent;
  EXPECT_EQ(m.extents(0, 100), (std::vector<E>{{0, 10, true}, {10, 25, false}}));
  EXPECT_EQ(m.dataBytes(), 25u);
  m.truncate(50);
  EXPECT_EQ(m.extents(0, 100), (std::vector<E>{{0, 10, true}, {10, 25, false}, {35, 15, true}}));
  m.truncate(20);
  EXPECT_EQ(m.read(8, 100), (Bytes{0, 0, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3}));
  EXPECT_EQ(m.dataBytes(), 10u);
}

// Runs split, shared and cloned against a flat model of the same object:
// bytes, which of them hold data, and the size.
TEST_F(DataHandlers, ExtentMapMatchesAFlatModel) {
  struct Flat {
    Bytes Data;
    std::vector<bool> Held;
    void grow(uint64_t n) {
      if (n > Data.size()) {
        Data.resize(n, 0);
        Held.resize(n, false);
      }
    }
    void put(uint64_t at, std::span<const uint8_t> b) {
      grow(at + b.size());
      for (size_t i = 0; i < b.size(); ++i) Data[at + i] = b[i], Held[at + i] = true;
    }
  };
  auto check = [](const ExtentMap& m, const Flat& f) {
    ASSERT_EQ(m.size(), f.Data.size());
    ASSERT_EQ(m.read(0, m.size()), f.Data);
    ASSERT_EQ(m.dataBytes(), uint64_t(std::count(f.Held.begin(), f.Held.end(), true)));
    uint64_t at = 0;
    for (const auto& e : m.extents(0, m.size())) {
      ASSERT_EQ(e.Offset, at);
      for (uint64_t i = e.Offset; i < e.Offset + e.Size; ++i) ASSERT_EQ(f.Held[i], !e.Hole) << i;
      at += e.Size;
    }
    ASSERT_EQ(at, m.size());
  };
  std::mt19937 rng(11);
  auto below = [&](uint64_t n) { return uint64_t(rng() % n); };
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = uint8_t(1 + rng() % 255);
    return b;
  };
  ExtentMap other;
  Flat otherFlat;
  other.write(20, bytes(60));
  otherFlat.put(20, std::span<const uint8_t>(other.read(20, 60)));
  other.punch(40, 10);
  std::fill_n(otherFlat.Held.begin() + 40, 10, false);
  std::fill_n(otherFlat.Data.begin() + 40, 10, 0);
  ExtentMap m;
  Flat f;
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const uint64_t at = below(200), n = 1 + below(60);
    switch (below(6)) {
      case 0: {
        const Bytes b = bytes(n);
        m.write(at, b);
        f.put(at, b);
        break;
      }
      case 1: {  // shared pieces, end to end
        std::vector<SharedBytes> pieces;
        for (int i = 0; i < 3; ++i) pieces.push_back(std::make_shared<const Bytes>(bytes(1 + below(20))));
        const std::vector<ChunkBytes> whole(pieces.begin(), pieces.end());
        m.write(at, std::span<const ChunkBytes>(whole));
        uint64_t to = at;
        for (const auto& p : pieces) f.put(to, *p), to += p->size();
        // Then slices of one block, some next to each other in it (one run), some apart.
        const Bytes fill = bytes(80);
        const std::shared_ptr<uint8_t> block = newChunkBlock(fill.size());
        std::copy(fill.begin(), fill.end(), block.get());
        std::vector<ChunkBytes> slices;
        for (size_t from = below(3); slices.size() < 4; from += below(2) * below(4)) {
          const size_t size = 1 + below(15);
          slices.emplace_back(std::shared_ptr<const uint8_t>(block, block.get() + from), size);
          from += size;
        }
        m.write(to, std::span<const ChunkBytes>(slices));
        for (const auto& c : slices) {
          f.put(to, std::span<const uint8_t>(c.Data.get(), c.Size));
          to += c.Size;
        }
        break;
      }
      case 2:
        m.punch(at, n);
        f.grow(at + n);
        for (uint64_t i = at; i < at + n; ++i) f.Data[i] = 0, f.Held[i] = false;
        break;
      case 3: {
        const uint64_t size = below(220);
        m.truncate(size);
        f.Data.resize(size, 0);
        f.Held.resize(size, false);
        break;
      }
      case 4:
      case 5: {  // from another object or from this one, overlaps included
        const bool self = below(2) == 0;
        const ExtentMap& from = self ? m : other;
        const Flat source = self ? f : otherFlat;
        const uint64_t offset = below(120);
        m.copy(from, offset, n, at);
        f.grow(at + n);
        for (uint64_t i = 0; i < n; ++i) {
          const bool held = offset + i < source.Data.size() && source.Held[offset + i];
          f.Data[at + i] = held ? source.Data[offset + i] : 0;
          f.Held[at + i] = held;
        }
        break;
      }
    }
    check(m, f);
    if (HasFatalFailure()) return;
    // Slices of the shared bytes: nothing where a hole lies in the range,
    // else the bytes a read gives.
    const uint64_t from = below(240), length = below(120);
    const auto slices = m.slices(from, length);
    const uint64_t end = std::min<uint64_t>(from + length, f.Data.size());
    const bool hole = std::any_of(f.Held.begin() + long(std::min<uint64_t>(from, end)), f.Held.begin() + long(end),
                                  [](bool held) { return !held; });
    ASSERT_EQ(hole, !slices.has_value()) << from << "+" << length;
    if (slices) {
      Bytes joined;
      for (const ChunkBytes& c : *slices) {
        ASSERT_GT(c.Size, 0u);
        joined.insert(joined.end(), c.Data.get(), c.Data.get() + c.Size);
      }
      ASSERT_EQ(joined, m.read(from, length));
    }
  }
}

// The chunk index answers as an ordered map of the same hashes would,
// prefix lookups included.
TEST(ChunkBlocks, BlocksOfEverySizeKeepTheirBytesApart) {
  // Heap-sized, slab-sized and larger than half a slab; the 4 MiB ones fill
  // a reserved slab and more, so blocks outlive the slab that is current.
  reserveChunkBlocks(1);
  std::vector<size_t> sizes{1, 4096, (64u << 10) - 1, 64u << 10, 1u << 20, (17u << 20) + 5};
  for (int i = 0; i < 10; ++i) sizes.push_back((4u << 20) + 64 * size_t(i) + 3);
  struct Held {
    std::shared_ptr<uint8_t> Block;
    size_t Size;
  };
  std::vector<Held> held;
  auto mark = [](size_t i) { return uint8_t(i * 37 + 1); };
  auto fill = [&](const Held& h, size_t i) { std::memset(h.Block.get(), mark(i), h.Size); };
  auto intact = [&](const Held& h, size_t i) {
    const Bytes expected(4096, mark(i));
    for (size_t at = 0; at < h.Size; at += expected.size())
      if (std::memcmp(h.Block.get() + at, expected.data(), std::min(expected.size(), h.Size - at)) != 0) return false;
    return true;
  };
  for (size_t i = 0; i < sizes.size(); ++i) {
    held.push_back({newChunkBlock(sizes[i]), sizes[i]});
    ASSERT_NE(held.back().Block, nullptr);
    fill(held.back(), i);
  }
  // Some go; the blocks made after them must not land on the ones kept.
  for (size_t i = 0; i < held.size(); i += 3) held[i].Block.reset();
  for (size_t i = 0; i < held.size(); i += 3) {
    held[i].Block = newChunkBlock(held[i].Size);
    fill(held[i], i);
  }
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(intact(held[i], i)) << "block " << i << " of " << held[i].Size;
}

TEST_F(DataHandlers, ChunkIndexAnswersAsAnOrderedMap) {
  std::mt19937 rng(5);
  auto randomHash = [&] {
    Sha1 h{};
    for (auto& b : h) b = uint8_t(rng());
    return h;
  };
  ChunkIndex index;
  std::map<Sha1, size_t> reference;
  EXPECT_EQ(index.find(randomHash()), nullptr);
  EXPECT_EQ(index.lowestWithPrefix(std::vector<uint8_t>{7}), nullptr);
  std::vector<Sha1> hashes;
  for (int i = 0; i < 3000; ++i) {
    Sha1 h = randomHash();
    // Neighbours that share 1 to 19 leading bytes with an earlier hash.
    if (!hashes.empty() && i % 3 == 0) std::copy_n(hashes[rng() % hashes.size()].begin(), 1 + rng() % 19, h.begin());
    hashes.push_back(h);
    const size_t size = 1 + rng() % 100;
    const bool added = reference.emplace(h, size).second;
    ASSERT_EQ(index.insert(h, std::make_shared<const Bytes>(size, uint8_t(i))), added);
    ASSERT_FALSE(index.insert(h, std::make_shared<const Bytes>(1, 0)));  // the first stays
  }
  ASSERT_EQ(index.size(), reference.size());
  for (const auto& [h, size] : reference) {
    const auto* e = index.find(h);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->Hash, h);
    ASSERT_EQ(e->Bytes.size(), size);
  }
  for (int i = 0; i < 3000; ++i) {
    const Sha1 h = i % 2 ? randomHash() : hashes[rng() % hashes.size()];
    if (i % 2) {
      ASSERT_EQ(index.find(h) != nullptr, reference.count(h) == 1);
    }
    const size_t n = 1 + rng() % 20;
    Sha1 low{};
    std::copy_n(h.begin(), n, low.begin());
    auto it = reference.lower_bound(low);
    const bool match = it != reference.end() && std::equal(h.begin(), h.begin() + long(n), it->first.begin());
    const auto* e = index.lowestWithPrefix(std::span<const uint8_t>(h.data(), n));
    ASSERT_EQ(e != nullptr, match) << n;
    if (match) {
      ASSERT_EQ(e->Hash, it->first);
    }
  }
}

}  // namespace
}  // namespace lodestar_test
