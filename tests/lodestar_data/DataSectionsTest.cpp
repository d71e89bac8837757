// Section writes and reads of the public interface against the in-process
// loopback server: the test cuts and hashes the data itself, as a caller of
// this interface does.
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "DataHandlerSupport.h"
#include "DataHandlers.h"
#include "DataModel.h"
#include "DataTestSupport.h"
#include "mod_data/DataReadBytes.h"
#include "mod_data/DataSections.h"
#include "mod_data/DataSessionPrivate.h"
#include "mod_data/DataStateMachine.h"

namespace {

using namespace lodestar_data_test;
using Bytes = std::vector<uint8_t>;
namespace srv = lodestar_test;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kSection = 8 * kMiB;
constexpr uint32_t kChunk = 8192;
constexpr uint32_t kChunksPerSection = kSection / kChunk;
constexpr uint32_t kMaxChunk = 10619;  // variable-block dedupe
constexpr StorageModeType kVariable{1, 0};

ClientSectionManifestRecord recordOf(const uint8_t* bytes, uint32_t size) {
  ClientSectionManifestRecord r{};
  r.ChunkSize = static_cast<uint16_t>(size);
  unsigned int length = 0;
  EVP_Digest(bytes, size, r.Hash, &length, EVP_sha1(), nullptr);
  return r;
}

// Data cut into chunks of kChunk bytes (the last may be shorter), hashed.
struct CutData {
  Bytes Data;
  std::vector<ClientSectionManifestRecord> Manifest;
  std::vector<uint64_t> Offsets;  // object offsets of the chunks
  uint64_t Base = 0;              // object offset of Data[0]
  explicit CutData(uint64_t size, uint32_t seed = 5) : Data(size) {
    std::mt19937_64 random(seed);
    for (size_t i = 0; i + 8 <= Data.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(&Data[i], &v, 8);
    }
    for (uint64_t at = 0; at < size; at += kChunk) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, size - at));
      Offsets.push_back(at);
      Manifest.push_back(recordOf(&Data[at], n));
    }
  }
};

class SectionsTest : public DataFixture {
 protected:
  void SetUp() override {
    DataFixture::SetUp();
    createObject("object");
  }
  size_t storedChunks() {
    size_t n = 0;
    server_->dataModel().withStore("store", [&](srv::StoreData& s) { n = s.Chunks.size(); });
    return n;
  }
  ErrorNum seekWrite(uint64_t offset, uint32_t overlap, uint32_t nominal = kSection,
                     StorageModeType mode = kVariable) {
    maxChunks_ = 0;
    return osCltData_SeekToWriteSections(&session_, offset, false, &mode, nominal, overlap, &maxChunks_);
  }
  ErrorNum seekRead(uint64_t offset, uint32_t overlap, uint32_t nominal = kSection, StorageModeType mode = kVariable) {
    maxChunks_ = 0;
    return osCltData_SeekToReadSections(&session_, offset, &mode, nominal, overlap, &maxChunks_);
  }
  // Matches the chunks [first, first + count) of data as one section.
  ErrorNum match(const CutData& data, size_t first, size_t count, uint32_t* unmatched,
                 std::vector<ClientSectionManifestRecord>* lacking = nullptr, uint64_t* sizeOut = nullptr) {
    uint64_t size = 0;
    for (size_t i = first; i < first + count; ++i) size += data.Manifest[i].ChunkSize;
    if (sizeOut) *sizeOut = size;
    std::vector<ClientSectionManifestRecord> out(count);
    const ErrorNum status =
        osCltData_MatchSectionManifest(&session_, data.Offsets[first], static_cast<uint32_t>(size),
                                       static_cast<uint32_t>(count), &data.Manifest[first],
                                       static_cast<uint32_t>(count), out.data(), unmatched);
    if (lacking) *lacking = std::vector<ClientSectionManifestRecord>(out.begin(), out.begin() + (status ? 0 : *unmatched));
    return status;
  }
  // Stores the section of chunks [first, first + count) with the chunks lacking.
  ErrorNum store(const CutData& data, size_t first, size_t count,
                 const std::vector<ClientSectionManifestRecord>& lacking) {
    uint64_t size = 0;
    for (size_t i = first; i < first + count; ++i) size += data.Manifest[i].ChunkSize;
    std::vector<ClientSectionChunkRecord> chunks;
    size_t next = first;
    for (const auto& want : lacking) {
      while (std::memcmp(data.Manifest[next].Hash, want.Hash, sizeof want.Hash) != 0) ++next;
      ClientSectionChunkRecord c{};
      c.Manifest = want;
      c.DataSize = want.ChunkSize;
      c.pData = const_cast<uint8_t*>(&data.Data[data.Offsets[next] - data.Base]);
      chunks.push_back(c);
    }
    // The records point into the caller's data; the buffer spans it.
    BufferType buffer{static_cast<uint32_t>(data.Data.size()), const_cast<uint8_t*>(data.Data.data())};
    return osCltData_StoreSection(&session_, data.Offsets[first], static_cast<uint32_t>(size),
                                  static_cast<uint32_t>(chunks.size()), chunks.empty() ? nullptr : chunks.data(),
                                  chunks.empty() ? nullptr : &buffer);
  }
  // Writes data in sections of kChunksPerSection chunks, `overlap` matched
  // ahead of their stores; the unmatched count of each section.
  std::vector<uint32_t> writeAll(const CutData& data, uint32_t overlap) {
    std::vector<uint32_t> unmatchedCounts;
    EXPECT_EQ(0, seekWrite(0, overlap));
    std::vector<std::pair<size_t, std::vector<ClientSectionManifestRecord>>> pending;
    const size_t total = data.Manifest.size();
    for (size_t first = 0; first < total || !pending.empty();) {
      if (first < total && pending.size() < overlap) {
        const size_t count = std::min<size_t>(kChunksPerSection, total - first);
        uint32_t unmatched = 0;
        std::vector<ClientSectionManifestRecord> lacking;
        EXPECT_EQ(0, match(data, first, count, &unmatched, &lacking));
        unmatchedCounts.push_back(unmatched);
        pending.emplace_back(first, std::move(lacking));
        first += count;
        continue;
      }
      const auto [start, lacking] = pending.front();
      pending.erase(pending.begin());
      EXPECT_EQ(0, store(data, start, std::min<size_t>(kChunksPerSection, total - start), lacking));
    }
    return unmatchedCounts;
  }
  // Reads the object from 0 in sections aligned to chunk boundaries, with
  // `overlap` manifests fetched ahead of their chunks.
  Bytes readAll(uint32_t overlap, ErrorNum* lastManifestStatus, uint32_t* lastSize) {
    EXPECT_EQ(0, seekRead(0, overlap));
    struct Pending {
      uint64_t Offset;
      uint32_t Size;
      std::vector<ClientSectionManifestRecord> Manifest;
    };
    std::vector<Pending> pending;
    Bytes out;
    uint64_t next = 0;
    bool ended = false;
    while (!ended || !pending.empty()) {
      if (!ended && pending.size() < overlap) {
        Pending p{next, 0, std::vector<ClientSectionManifestRecord>(maxChunks_)};
        uint32_t count = 0;
        const ErrorNum status = osCltData_GetSectionManifest(&session_, next, kSection, true, maxChunks_,
                                                             p.Manifest.data(), &count, &p.Size);
        if (status != 0 && status != OSCLT_ERR_PARTIAL_DATA) {
          ADD_FAILURE() << status;
          return out;
        }
        *lastManifestStatus = status;
        *lastSize = p.Size;
        p.Manifest.resize(count);
        next += p.Size;
        ended = status == OSCLT_ERR_PARTIAL_DATA;
        pending.push_back(std::move(p));
        continue;
      }
      Pending p = std::move(pending.front());
      pending.erase(pending.begin());
      std::vector<ClientSectionChunkRecord> chunks(p.Manifest.size());
      Bytes buffer(p.Size + kMaxChunk);
      BufferType data{static_cast<uint32_t>(buffer.size()), buffer.data()};
      const uint32_t n = static_cast<uint32_t>(p.Manifest.size());
      EXPECT_EQ(0, osCltData_GetSectionChunks(&session_, p.Offset, p.Size, n, p.Manifest.data(), n, chunks.data(),
                                              &data));
      for (const auto& c : chunks) out.insert(out.end(), c.pData, c.pData + c.DataSize);
    }
    return out;
  }

  uint32_t maxChunks_ = 0;
};

// 64 MiB less a bit, written with overlaps 1, 2 and 4 and read back; the
// second and third writes find every chunk on the server.
TEST_F(SectionsTest, SectionsEndToEnd) {
  const CutData data(64ull * kMiB - 3000);
  createObject("again");
  createObject("third");
  struct Case {
    const char* Object;
    uint32_t Overlap;
    bool Known;  // every chunk already stored
  };
  for (const Case& c : {Case{"object", 1, false}, Case{"again", 2, true}, Case{"third", 4, true}}) {
    SCOPED_TRACE(c.Object);
    const uint64_t firstConnection = server_->journal().empty() ? 0 : server_->journal().back().Connection + 1;
    ASSERT_EQ(0, open(c.Object, &session_));
    const size_t chunksBefore = storedChunks();
    const std::vector<uint32_t> unmatched = writeAll(data, c.Overlap);
    ASSERT_EQ(8u, unmatched.size());
    for (size_t i = 0; i < unmatched.size(); ++i) {
      const size_t count = std::min<size_t>(kChunksPerSection, data.Manifest.size() - i * kChunksPerSection);
      EXPECT_EQ(c.Known ? 0u : count, unmatched[i]) << i;
    }
    if (c.Known) {
      // Stores with no chunk array and no data; the server's chunk index as it was.
      EXPECT_EQ(chunksBefore, storedChunks());
      size_t stores = 0;
      for (const auto& f : server_->journal()) {
        if (f.Opcode != srv::kOpStoreSection || f.Type != srv::kTypeData || f.Connection < firstConnection) continue;
        ++stores;
        EXPECT_EQ(0u, f.PayloadSize);
      }
      EXPECT_EQ(8u, stores);
    }
    ErrorNum last = 0;
    uint32_t lastSize = 0;
    const Bytes back = readAll(c.Overlap, &last, &lastSize);
    EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA, last);
    EXPECT_EQ(kSection - 3000, lastSize);
    EXPECT_TRUE(back == data.Data);
    ASSERT_EQ(0, close(&session_));
    EXPECT_TRUE(objectBytes(c.Object) == data.Data);
  }
}

TEST_F(SectionsTest, SeekArgumentsAreRefused) {
  ASSERT_EQ(0, open("object", &session_));
  struct Case {
    uint32_t Nominal, Overlap;
    StorageModeType Mode;
    ErrorNum Expected;
  };
  const Case cases[] = {
      {5242879, 1, kVariable, OSCLT_CLTERR_INVALID_SECTION_SIZE},
      {20971521, 1, kVariable, OSCLT_CLTERR_INVALID_SECTION_SIZE},
      {5242880, 1, kVariable, 0},
      {20971520, 1, kVariable, 0},
      {kSection, 0, kVariable, OSCLT_CLTERR_INVALID_OVERLAPPING_SECTIONS_VALUE},
      {kSection, 3, kVariable, OSCLT_CLTERR_INVALID_OVERLAPPING_SECTIONS_VALUE},
      {kSection, 5, kVariable, OSCLT_CLTERR_INVALID_OVERLAPPING_SECTIONS_VALUE},
      {kSection, 2, kVariable, 0},
      {kSection, 4, kVariable, 0},
      {kSection, 1, StorageModeType{1, 4096}, OSCLT_ERR_OBJECT_STORAGE_MODE_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Nominal) + "/" + std::to_string(c.Overlap));
    EXPECT_EQ(c.Expected, seekWrite(0, c.Overlap, c.Nominal, c.Mode));
    EXPECT_EQ(c.Expected, seekRead(0, c.Overlap, c.Nominal, c.Mode)) << "read";
    if (c.Expected == OSCLT_CLTERR_INVALID_SECTION_SIZE) {
      const std::string size = std::to_string(c.Nominal) + ".";
      EXPECT_NE(std::string::npos, logText().find("Invalid nominal section size : " + size));
      EXPECT_NE(std::string::npos, logText().find("Invalid read nominal section size : " + size));
    }
  }
}

// The transaction rules of one write pipeline, each on a session of its own
// where the refusal puts the session into Error.
TEST_F(SectionsTest, TransactionRules) {
  const CutData data(3 * kSection);
  ASSERT_EQ(0, open("object", &session_));
  uint32_t unmatched = 0;
  std::vector<ClientSectionManifestRecord> lacking;
  // Outside the modes.
  EXPECT_EQ(OSCLT_ERR_NOT_IN_WRITE_SECTIONS_MODE, match(data, 0, 1, &unmatched));
  EXPECT_EQ(OSCLT_ERR_NOT_IN_WRITE_SECTIONS_MODE, store(data, 0, 1, {}));
  uint32_t count = 0, actual = 0;
  ClientSectionManifestRecord manifest[4]{};
  EXPECT_EQ(OSCLT_ERR_NOT_IN_READ_SECTIONS_MODE,
            osCltData_GetSectionManifest(&session_, 0, kSection, true, 4, manifest, &count, &actual));
  EXPECT_EQ(OSCLT_ERR_NOT_IN_READ_SECTIONS_MODE,
            osCltData_GetSectionChunks(&session_, 0, 100, 0, nullptr, 0, nullptr, nullptr));

  ASSERT_EQ(0, seekWrite(0, 1));
  const uint32_t limit = maxChunks_;
  // One chunk more than a section may hold; a section one byte above the
  // agreed size and the largest chunk.
  std::vector<ClientSectionManifestRecord> many(limit + 1, data.Manifest[0]);
  std::vector<ClientSectionManifestRecord> out(limit + 1);
  EXPECT_EQ(OSCLT_CLTERR_TOO_MANY_CHUNKS_IN_SECTION,
            osCltData_MatchSectionManifest(&session_, 0, kSection, limit + 1, many.data(), limit + 1, out.data(),
                                           &unmatched));
  const size_t before = framesWithOpcode(srv::kOpMatchSection);
  EXPECT_EQ(OSCLT_CLTERR_INVALID_SECTION_SIZE,
            osCltData_MatchSectionManifest(&session_, 0, kSection + kMaxChunk + 1, 1, many.data(), 1, out.data(),
                                           &unmatched));
  EXPECT_EQ(before, framesWithOpcode(srv::kOpMatchSection));
  // The largest section, the agreed size and one largest chunk (1025 whole
  // chunks and one of 2427 bytes), is matched and stored.
  const CutData large(kSection + kMaxChunk);
  ASSERT_EQ(0, match(large, 0, large.Manifest.size(), &unmatched, &lacking));
  EXPECT_EQ(large.Manifest.size(), unmatched);
  ASSERT_EQ(0, store(large, 0, large.Manifest.size(), lacking));
  // With overlap 1 a second section waits for the first one's store.
  const uint64_t next = large.Data.size();
  CutData following(kSection, 9);
  following.Base = next;
  for (uint64_t& at : following.Offsets) at += next;
  ASSERT_EQ(0, match(following, 0, kChunksPerSection, &unmatched, &lacking));
  EXPECT_EQ(OSCLT_CLTERR_TOO_MANY_ACTIVE_TRANSACTIONS, match(data, kChunksPerSection, 1, &unmatched));
  ASSERT_EQ(0, store(following, 0, kChunksPerSection, lacking));
  ASSERT_EQ(0, close(&session_));
  Bytes both = large.Data;
  both.insert(both.end(), following.Data.begin(), following.Data.end());
  EXPECT_TRUE(objectBytes("object") == both);

  // A store of the second section first, then a match at a wrong offset.
  for (const bool wrongMatch : {false, true}) {
    SCOPED_TRACE(wrongMatch);
    ASSERT_EQ(0, open("object", &session_));
    ASSERT_EQ(0, seekWrite(0, 2, kSection));
    std::vector<ClientSectionManifestRecord> first, second;
    ASSERT_EQ(0, match(data, 0, kChunksPerSection, &unmatched, &first));
    if (wrongMatch) {
      EXPECT_EQ(OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY, match(data, 2 * kChunksPerSection, 1, &unmatched));
    } else {
      ASSERT_EQ(0, match(data, kChunksPerSection, kChunksPerSection, &unmatched, &second));
      EXPECT_EQ(OSCLT_ERR_PIPELINE_TRANSACTION_INCONSISTENCY, store(data, kChunksPerSection, kChunksPerSection, second));
      EXPECT_NE(std::string::npos, logText().find("Unexpected store section offset, expected offset : 0"));
    }
    EXPECT_EQ(12u, sessionContext().CurrentState);  // Error
    close(&session_);
  }
}

// Ending a sections mode with sections pending still flushes the object and
// leaves the session Idle; the 257th section's transaction id wraps to 0.
TEST_F(SectionsTest, PendingSectionsAtTheEndAndTheIdWrap) {
  const CutData data(300 * 100);
  ASSERT_EQ(0, open("object", &session_));
  ASSERT_EQ(0, seekWrite(0, 2));
  uint32_t unmatched = 0;
  std::vector<ClientSectionManifestRecord> lacking;
  for (size_t i = 0; i < 256; ++i) {
    // Sections of one chunk, made of the data's first bytes cut into 100-byte chunks.
    CutData piece(0);
    piece.Data.assign(data.Data.begin() + i * 100, data.Data.begin() + (i + 1) * 100);
    piece.Manifest = {recordOf(piece.Data.data(), 100)};
    piece.Offsets = {i * 100};
    piece.Base = i * 100;
    ASSERT_EQ(0, match(piece, 0, 1, &unmatched, &lacking)) << i;
    ASSERT_EQ(0, store(piece, 0, 1, lacking)) << i;
  }
  const RawReadWritePipelineContextType& raw = sessionContext().pClientPipelineContext->RawReadWritePipeline;
  EXPECT_EQ(0u, raw.NextSectionTransactionId);
  CutData a(0), b(0);
  for (CutData* p : {&a, &b}) {
    const size_t i = p == &a ? 256 : 257;
    p->Data.assign(data.Data.begin() + i * 100, data.Data.begin() + (i + 1) * 100);
    p->Manifest = {recordOf(p->Data.data(), 100)};
    p->Offsets = {i * 100};
    p->Base = i * 100;
    ASSERT_EQ(0, match(*p, 0, 1, &unmatched));
  }
  EXPECT_EQ(0u, raw.SectionTransaction[0].SectionTransactionId);
  // On the wire: the 258 matches and 256 stores carry ids 0 to 255, then 0
  // and 1 again, as payload id and as the first field of the request.
  std::vector<uint32_t> matchIds, storeIds;
  for (const auto& f : server_->journal()) {
    if (f.Type != srv::kTypeData || (f.Opcode != srv::kOpMatchSection && f.Opcode != srv::kOpStoreSection)) continue;
    // The operation's own fields end the body: 24 bytes for a match, 32 for a store.
    const size_t fields = f.Opcode == srv::kOpMatchSection ? 24 : 32;
    ASSERT_GT(f.Body.size(), fields);
    EXPECT_EQ(f.PayId, f.Body[f.Body.size() - fields]);
    (f.Opcode == srv::kOpMatchSection ? matchIds : storeIds).push_back(f.PayId);
  }
  ASSERT_EQ(258u, matchIds.size());
  ASSERT_EQ(256u, storeIds.size());
  for (uint32_t i = 0; i < matchIds.size(); ++i) EXPECT_EQ(i % 256, matchIds[i]) << i;
  for (uint32_t i = 0; i < storeIds.size(); ++i) EXPECT_EQ(i, storeIds[i]) << i;
  const size_t flushes = framesWithOpcode(srv::kOpObjectFlush);
  EndModeEventParameters end{};
  EXPECT_EQ(0, osCltDataPrv_ObjectDataSessionStateMachine(&sessionContext().LogContext, &sessionContext(),
                                                          toU32(DataSessionEvent::EndMode), &end));
  EXPECT_EQ(0u, sessionContext().CurrentState);
  EXPECT_EQ(nullptr, sessionContext().pClientPipelineContext);
  EXPECT_EQ(flushes + 1, framesWithOpcode(srv::kOpObjectFlush));
  // The pipeline's end reports the two sections it abandoned; the session
  // goes on.
  EXPECT_NE(std::string::npos,
            logText().find("Received abandoned active transactions error, ignoring it for now. callStatus = -3109."));
  ASSERT_EQ(0, close(&session_));
  EXPECT_EQ(25600u, objectBytes("object").size());
}

// An end whose object flush fails after the pipeline ended leaves the mode
// without its pipeline: a match then fails without touching one.
TEST_F(SectionsTest, WriteSectionsModeWithoutItsPipeline) {
  const CutData data(kSection / 4);
  ASSERT_EQ(0, open("object", &session_));
  ASSERT_EQ(0, seekWrite(0, 1));
  server_->addFault({srv::kOpObjectFlush, 1, srv::FaultKind::Status, srv::data::kStatusParentNotOpen});
  EndModeEventParameters end{};
  ASSERT_EQ(OSCLT_ERR_PARENT_NOT_OPEN, osCltDataPrv_ObjectDataSessionStateMachine(
                                           &sessionContext().LogContext, &sessionContext(), toU32(DataSessionEvent::EndMode), &end));
  ASSERT_EQ(5u, sessionContext().CurrentState);
  ASSERT_EQ(nullptr, sessionContext().pClientPipelineContext);
  uint32_t unmatched = 0;
  EXPECT_EQ(OSCLT_ERR_INTERNAL_ERROR, match(data, 0, 4, &unmatched));
  EXPECT_EQ(12u, sessionContext().CurrentState);
}

// A manifest array one record short is refused; a partial-data status of the
// manifest request itself ends the transaction it started, and the section
// is fetched again.
TEST_F(SectionsTest, ManifestReadRefusalsAndAPartialDataStatus) {
  const CutData data(kSection / 2);
  ASSERT_EQ(0, open("object", &session_));
  (void)writeAll(data, 1);
  ASSERT_EQ(0, seekRead(0, 1));
  std::vector<ClientSectionManifestRecord> manifest(maxChunks_);
  uint32_t count = 0, actual = 0;
  EXPECT_EQ(OSCLT_CLTERR_CHUNK_MANIFEST_ARRAY_TOO_SMALL,
            osCltData_GetSectionManifest(&session_, 0, kSection, true, maxChunks_ - 1, manifest.data(), &count, &actual));
  server_->addFault({srv::kOpGetSectionManifest, 1, srv::FaultKind::Status, srv::data::kStatusPartialData});
  EXPECT_EQ(OSCLT_ERR_PARTIAL_DATA,
            osCltData_GetSectionManifest(&session_, 0, kSection, true, maxChunks_, manifest.data(), &count, &actual));
  EXPECT_EQ(0u, sessionContext().pClientPipelineContext->RawReadWritePipeline.NumActiveSectionTransactions);
  EXPECT_EQ(nullptr, sessionContext().pClientPipelineContext->RawReadWritePipeline.SectionTransaction[0]
                         .pSectionChunkingTransactionContext);
  EXPECT_EQ(6u, sessionContext().CurrentState);
  // The sanitizers find no transaction left behind when the session closes.
  ASSERT_EQ(0, close(&session_));
}

}  // namespace
