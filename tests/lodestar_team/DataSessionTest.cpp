/*
 * Drives a data session end to end against a test server: stream bytes are cut into chunks and
 * hashed by the chunker, matched and stored section by section, flushed, and read back through
 * manifests and chunk requests. The chunking transaction carries a section between the chunker
 * calls and the transport calls, and its id must agree with the server's replies. The fixture's
 * helpers keep the needed order: object, data session, job, seek, sections, flush, finish. Other
 * tests cover a hash file path that cannot be used and match replies that contradict the request.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DataHandlers.h"
#include "Frame.h"
#include "support/lodestar/TeamSessionSupport.h"
#include "Wire.h"
#include "mod_chunker/ClientChunker.h"
#include "mod_chunker/Tttd.h"
#include "mod_transport/DataTransport.h"

namespace lodestar_team_test {
namespace {

using lodestar_test::kOpMatchSection;
using lodestar_test::kTypeData;

// The fixed seed makes runs repeatable. For 750000 bytes, the first 187500 appear again from
// offset 375000.
std::vector<uint8_t> streamBytes(size_t size) {
  std::mt19937 random(42);
  std::vector<uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  // Repeat the first quarter once so that some chunks are already stored.
  std::copy(bytes.begin(), bytes.begin() + size / 4, bytes.begin() + size / 2);
  return bytes;
}

// Upper case, high half of the byte first, so 0xAF gives "AF". The hash file is compared with this
// text exactly, so the case of the letters matters.
std::string hex(const uint8_t* bytes, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

class DataSessionTest : public TeamSessionFixture {
 protected:
  // The command session creates the object the data session works on.
  void createObject(const std::string& key) {
    // Opens the command session itself and leaves it open, so a test must not open one beforehand.
    ASSERT_EQ(0, openCommand());
    KeyType object{};
    setString(object, key);
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    TagListType tags{};
    BufferType meta{};
    ASSERT_EQ(0, osCltTeamCmd_CreateObject(command_, &credentials_.ClientCredentials, &storeKey_, &object, &mode,
                                           &tags, &meta));
  }
  // The path travels in the options given at open, so set it before openData.
  void useHashFile(const std::string& path) { setString(options_.HashFilePathname, path); }

  // Returns the code instead of asserting, because the fatal gtest macros work only in functions
  // returning void; callers assert on it.
  ErrorNum startJob(uint64_t* jobId) {
    KeyType object{};
    setString(object, "object");
    StringType reference{};
    setString(reference, "job");
    auto properties = std::make_unique<ServerPropertiesType>();
    auto store = std::make_unique<ObjectStoreType>();
    auto objectRecord = std::make_unique<ObjectType>();
    uint64_t flushFrequency = 0;
    ObjectDataJobTeamingType teaming{};
    return osCltTeamData_StartObjectDataJob(data_, &credentials_.ClientCredentials, &storeKey_, &object, &reference,
                                            properties.get(), store.get(), objectRecord.get(), &flushFrequency, jobId,
                                            &teaming);
  }

  // What a seek settles for the sections that follow: the agreed section size, the chunker's
  // dimensions, and transport buffers that the match and store calls of each section reuse.
  struct Sections {
    uint32_t sectionSize = 0;
    ChunkingDimensions dimensions{};
    std::vector<uint8_t> manifest, chunkData;
  };
  // The chunker first works out dimensions for sections of up to 1 << 20 bytes, and their buffer
  // sizes are offered to the server. The buffers are then allocated from the sizes that come back,
  // not from those offered.
  void seek(Sections& s) {
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    ASSERT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(&log_, 1 << 20, &mode, &s.dimensions));
    uint32_t manifestSize = 0, chunkSize = 0;
    uint16_t overlapping = 0;
    ASSERT_EQ(0, osCltTeamData_ObjectSeekToWriteSections(data_, &credentials_.ClientCredentials, 0, false, false,
                                                         1 << 20, s.dimensions.ManifestBufferSize,
                                                         s.dimensions.ChunkDataBufferSize, 1, &s.sectionSize,
                                                         &manifestSize, &chunkSize, &overlapping));
    s.manifest.resize(manifestSize);
    // The chunker's slack is added to the memory on top of the agreed size.
    s.chunkData.resize(chunkSize + OSCLTCHK_BUFFER_SLACK);
  }
  // A server with the object, a data session on it with its job, at offset 0
  // in the write-sections mode.
  void startWriting(Sections& s, uint64_t* jobId) {
    // Fatal failures in these helpers end only the helper, so callers wrap this one in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    startServer();
    createObject("object");
    ASSERT_EQ(0, openData("object"));
    ASSERT_EQ(0, startJob(jobId));
    seek(s);
  }

  struct WrittenChunk {
    // Counted from the start of the object, not of the section, as the hash file and the read-back
    // checks need it.
    uint64_t offset;
    uint32_t size;
    std::string hash;  // hexadecimal
  };
  // State carried from one section to the next: the call statistics add up, and previous is handed
  // to each match call in turn.
  struct WriteRun {
    // Not owned; the test holds it in a unique_ptr that must outlive the run.
    tttd_state* breaker;
    LowBWWritePipelineStatisticsType statistics{};
    PreviousOperationDetailsType previous{};
    std::vector<WrittenChunk> chunks;  // as the chunker cut and hashed them
    uint32_t unmatched = 0;
  };
  // One section of the stream matched and stored under transaction id.
  void writeSection(Sections& s, WriteRun& run, std::vector<uint8_t>& stream, uint8_t id, uint64_t offset,
                    uint32_t size) {
    // Points into stream without copying, so stream must stay unchanged and in place until the
    // transaction ends.
    BufferType section{size, stream.data() + offset};
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    ClientChunkingContextType* chunking = nullptr;
    ASSERT_EQ(0, osCltChk_StartTransaction(&log_, &section, id, run.breaker, s.dimensions.MaximumChunks, &mode,
                                           &options_, nullptr, 0, &chunking));
    uint32_t reached = 0;
    // Cutting comes before hashing, and both before the match, which takes its chunks from the
    // transaction.
    ASSERT_EQ(0, osCltChk_Chunk(chunking, section.BufferSize, true, &reached));
    ASSERT_EQ(0, osCltChk_HashChunks(chunking, 2, &reached));
    const uint32_t count = chunking->ChunkManifestRecordCount;
    // The records give sizes but no offsets as used here, so each offset is the sum of the sizes
    // before it. With a section at 150000 and a first chunk of 4000 bytes, the second chunk is at
    // 154000.
    uint64_t at = offset;
    for (uint32_t c = 0; c < count; ++c) {
      const ChunkManifestRecord& chunk = chunking->pChunkManifestRecords[c];
      // The hash is turned into text now because the records belong to a transaction that ends
      // with this function.
      run.chunks.push_back({at, chunk.UncompressedSize, hex(chunk.Hash, OSCLTCHK_HASH_SIZE)});
      at += chunk.UncompressedSize;
    }
    BufferType manifest{static_cast<uint32_t>(s.manifest.size()), s.manifest.data()};
    uint32_t sectionChunks = 0, unmatched = 0;
    // Reports how many of the section's chunks the server lacks. That number goes on to the store
    // call below, so the two calls must be made in this order with the same id, offset and size.
    ASSERT_EQ(0, osCltTeamData_ObjectMatchSection(data_, &credentials_.ClientCredentials, chunking, id, offset,
                                                  section.BufferSize, &manifest, &run.previous, &sectionChunks,
                                                  &unmatched, &run.statistics));
    EXPECT_EQ(count, sectionChunks);
    run.unmatched += unmatched;
    BufferType chunkData{static_cast<uint32_t>(s.chunkData.size()), s.chunkData.data()};
    uint8_t stored = 0, lastCompleted = 0;
    ASSERT_EQ(0, osCltTeamData_ObjectStoreSection(data_, &credentials_.ClientCredentials, chunking, id, offset,
                                                  section.BufferSize, sectionChunks, unmatched, &chunkData, &stored,
                                                  &lastCompleted, &run.statistics));
    // The server must have stored this very section and name it as the last completed one, so
    // nothing is left pending between calls.
    EXPECT_EQ(1, stored);
    EXPECT_EQ(id, lastCompleted);
    ChunkingAPICallMetrics metrics{};
    ASSERT_EQ(0, osCltChk_EndTransaction(&chunking, &metrics));
  }

  // Flush at the end of what was written and finish the job.
  void flushAndFinish(uint64_t end, uint64_t jobId) {
    // The flush comes first and must report an object size equal to the bytes written; the finish
    // then has to return the job that was started, recognised by its id.
    ClientPipelineStatisticsType pipeline{};
    uint64_t size = 0, storedBytes = 0;
    JobStatisticsType job{};
    ASSERT_EQ(0, osCltTeamData_ObjectFlush(data_, &credentials_.ClientCredentials, end, &pipeline, false, false,
                                           &size, &storedBytes, &job));
    EXPECT_EQ(end, size);
    auto finished = std::make_unique<ObjectDataJobType>();
    ASSERT_EQ(0, osCltTeamData_FinishObjectDataJob(data_, &credentials_.ClientCredentials, &pipeline, finished.get()));
    EXPECT_EQ(jobId, finished->DataJobId);
  }
};

// A directory, a symbolic link and a FIFO are each refused with -1304. No session is returned and
// the server sees no connection, so the path is examined before any network work. A plain new path
// then opens, and the file is readable and writable by its owner alone.
TEST_F(DataSessionTest, HashFileOfAnotherKindIsRefusedBeforeAnyConnect) {
  startServer();
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  ASSERT_EQ(0, symlink(target.c_str(), (dir_ + "/link").c_str()));
  // Opening a FIFO for writing normally waits for a reader, so an open without a prior look at the
  // file type could hang here.
  ASSERT_EQ(0, mkfifo((dir_ + "/fifo").c_str(), 0600));
  for (const std::string& path : {dir_, dir_ + "/link", dir_ + "/fifo"}) {
    useHashFile(path);
    EXPECT_EQ(-1304, openData("object")) << path;
    EXPECT_EQ(nullptr, data_);
  }
  EXPECT_EQ(0u, server_->connectionsAccepted());
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ("keep", kept);  // the link's target was not truncated

  // The caller's status array is required.
  const AddressPortType address = serverAddress();
  KeyType object{};
  setString(object, "object");
  EXPECT_EQ(-1000, osCltTeamData_OpenDataSession(&log_, &address, &credentials_, &storeKey_, &object, true, &options_,
                                                 statistics_, nullptr, &connection_, &data_));

  useHashFile(dir_ + "/hashes");
  ASSERT_EQ(0, openData("object"));
  struct stat st {};
  ASSERT_EQ(0, stat((dir_ + "/hashes").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(data_->IsHashFileOpen);
  const TeamMemberConnectionStatusType zero{};
  // Compares the whole structure as bytes: after a good open no member may carry an error or
  // status.
  EXPECT_EQ(0, std::memcmp(&zero, &connection_, sizeof zero));
}

// Writes 750000 bytes in five sections and checks the by-products as well as the calls: the hash
// file must list each chunk as cut, and the log must hold the statistics with matching counts.
TEST_F(DataSessionTest, WritesSectionsFlushesAndFinishesTheJob) {
  startServer();
  createObject("object");
  useHashFile(dir_ + "/hashes");
  ASSERT_EQ(0, openData("object"));
  uint64_t jobId = 0;
  ASSERT_EQ(0, startJob(&jobId));
  EXPECT_NE(0u, jobId);
  // No UUID request may have been sent to the server for this single-server session.
  EXPECT_EQ(0u, framesWithOpcode(OSCLTTRN_DATA_OPCODE_TEAMED_GET_UUID, kTypeData));
  EXPECT_EQ(OSCLT_TMD_VARIABLE_BLOCK_AVERAGE_CHUNK_SIZE, data_->AverageChunkSize);

  Sections s;
  seek(s);
  ASSERT_GT(s.sectionSize, 0u);
  // A session on one server forwards: no bid session, no member buffers.
  EXPECT_EQ(nullptr, data_->pBidContext);
  EXPECT_EQ(nullptr, data_->ManifestBuffers[0].pBufferLocation);
  EXPECT_EQ(nullptr, data_->UnmatchedChunkFlagArrays[0]);
  std::vector<uint8_t> stream = streamBytes(5 * 150000);
  // One breaker serves all five sections, and tttd_free releases it at the end of the test.
  std::unique_ptr<tttd_state, void (*)(tttd_state*)> breaker(tttd_init(), tttd_free);
  WriteRun run{breaker.get()};
  uint64_t offset = 0;
  for (uint8_t id = 0; id < 5; ++id) {
    // Section n begins at n * 150000, so the sections adjoin without gap or overlap; the final
    // offset is also the size expected by the flush.
    ASSERT_NO_FATAL_FAILURE(writeSection(s, run, stream, id, offset, 150000));
    offset += 150000;
  }
  std::ostringstream expected;
  for (const WrittenChunk& chunk : run.chunks) {
    // One line per chunk in write order, as offset,size,HASH, with no header. Repeated chunks are
    // listed again, since the list comes from the chunker's cut and not from what the server
    // lacked.
    expected << chunk.offset << "," << chunk.size << "," << chunk.hash << "\n";
  }
  // An upper bound: the chunk count if the 750000 bytes were all cut at the minimum chunk size.
  EXPECT_LT(run.unmatched, 5u * 150000 / OSCLTCHK_DIMENSIONING_MIN_CHUNK_SIZE);
  EXPECT_EQ(5u, run.statistics.MatchSectionManifestCallCount);
  EXPECT_EQ(5u, run.statistics.StoreSectionCallCount);
  ASSERT_NO_FATAL_FAILURE(flushAndFinish(offset, jobId));
  EXPECT_TRUE(transportErrorsAllZero());
  // The hash file and the log are read after this close, when the session has finished with both.
  ASSERT_EQ(0, osCltTeamData_CloseDataSession(&data_));

  std::ifstream hashes(dir_ + "/hashes");
  std::stringstream written;
  written << hashes.rdbuf();
  EXPECT_EQ(expected.str(), written.str());
  const std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("--------------------------- TEAMING API STATISTICS ------ --------------------"));
  // The section calls count as matches, five here, and not as plain writes or reads.
  EXPECT_NE(std::string::npos, log.find("Write 0 0.000, Read 0 0.000, Match 5 "));
  EXPECT_NE(std::string::npos, log.find("Open 1 "));
  EXPECT_NE(std::string::npos, log.find("SPWrite 0 0.000, SPRead 0 0.000"));
}

// Replaces the server's match handler so that its reply is well formed but wrong in one respect.
// The first case answers id 0 with id 1; the second claims one more unmatched chunk than the
// section has. Both must fail with -1000, and both use the same session, so a refused reply does
// not stop the next match from being sent.
TEST_F(DataSessionTest, RefusesMatchRepliesThatDoNotFitTheSection) {
  uint64_t jobId = 0;
  Sections s;
  ASSERT_NO_FATAL_FAILURE(startWriting(s, &jobId));
  struct Case {
    int idShift;
    int extraUnmatched;
  };
  for (const Case c : {Case{1, 0}, Case{0, 1}}) {
    // The case is captured by value because the server keeps the handler and calls it later.
    server_->setHandler(
        kOpMatchSection,
        [c](const lodestar_test::Request& r, lodestar_test::TestServer&) {
          // The fields are read in the order they were sent; those not needed are read and dropped
          // to reach the chunk count.
          lodestar_test::WireReader in(r.Body, r.RecordsOffset);
          const uint8_t id = in.u8();
          in.u8();
          in.u64();
          in.u32();
          const uint32_t count = in.u32();
          lodestar_test::Reply reply;
          // One payload record is built for each claimed chunk, so the payload size agrees with
          // the count and the refusal can only come from the comparison with the section.
          const uint32_t unmatched = count + c.extraUnmatched;
          for (uint32_t i = 0; i < unmatched; ++i) {
            lodestar_test::Bytes record(OSCLTCHK_SERVER_SECTION_MANIFEST_RECORD_SIZE, static_cast<uint8_t>(i));
            reply.Payload.insert(reply.Payload.end(), record.begin(), record.end());
          }
          lodestar_test::WireWriter(reply.Records)
              .u8(static_cast<uint8_t>(id + c.idShift))
              .u8(0)
              .u32(unmatched)
              .u8(1)
              .u8(0)
              .u32(static_cast<uint32_t>(reply.Payload.size()));
          return reply;
        },
        true, kTypeData);
    std::vector<uint8_t> stream = streamBytes(50000);
    std::unique_ptr<tttd_state, void (*)(tttd_state*)> breaker(tttd_init(), tttd_free);
    BufferType section{static_cast<uint32_t>(stream.size()), stream.data()};
    StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
    ClientChunkingContextType* chunking = nullptr;
    ASSERT_EQ(0, osCltChk_StartTransaction(&log_, &section, 0, breaker.get(), s.dimensions.MaximumChunks, &mode,
                                           &options_, nullptr, 0, &chunking));
    uint32_t reached = 0;
    ASSERT_EQ(0, osCltChk_Chunk(chunking, section.BufferSize, true, &reached));
    ASSERT_EQ(0, osCltChk_HashChunks(chunking, 1, &reached));
    BufferType manifest{static_cast<uint32_t>(s.manifest.size()), s.manifest.data()};
    uint32_t sectionChunks = 0, unmatched = 0;
    LowBWWritePipelineStatisticsType statistics{};
    // Id, offset and the missing previous-operation details are the same in both cases, so the
    // reply alone varies.
    EXPECT_EQ(-1000, osCltTeamData_ObjectMatchSection(data_, &credentials_.ClientCredentials, chunking, 0, 0,
                                                      section.BufferSize, &manifest, nullptr, &sectionChunks,
                                                      &unmatched, &statistics));
    ChunkingAPICallMetrics metrics{};
    // Ends the transaction after the refused match too, as each case starts a new one with id 0.
    osCltChk_EndTransaction(&chunking, &metrics);
  }
  const std::string log = logText();
  // The code is the same for both cases; the log text shows that each was refused for its own
  // reason.
  EXPECT_NE(std::string::npos, log.find("Passed sectionTransactionId 0 to ObjectMatchSection but received 1"));
  EXPECT_NE(std::string::npos, log.find("unmatched chunks"));
}

// Sections written through the teaming layer are read back through it: each
// section's manifest lands in a read-side chunking transaction and names the
// chunks as written; the chunks asked for, and only those, come back with the
// object's bytes.
TEST_F(DataSessionTest, ReadsBackWrittenSectionsByManifestAndChunks) {
  // Receives the writing job's id and later the reading job's.
  uint64_t jobId = 0;
  Sections s;
  ASSERT_NO_FATAL_FAILURE(startWriting(s, &jobId));
  constexpr uint32_t kSection = 150000;
  constexpr uint8_t kSections = 3;
  std::vector<uint8_t> stream = streamBytes(kSections * kSection);
  std::unique_ptr<tttd_state, void (*)(tttd_state*)> breaker(tttd_init(), tttd_free);
  WriteRun run{breaker.get()};
  for (uint8_t id = 0; id < kSections; ++id) {
    ASSERT_NO_FATAL_FAILURE(writeSection(s, run, stream, id, uint64_t{id} * kSection, kSection));
  }
  ASSERT_NO_FATAL_FAILURE(flushAndFinish(stream.size(), jobId));
  // Reading happens in a new session with a new job, so nothing held by the writing session can
  // supply the data.
  ASSERT_EQ(0, osCltTeamData_CloseDataSession(&data_));

  ASSERT_EQ(0, openData("object"));
  ASSERT_EQ(0, startJob(&jobId));
  uint32_t sectionSize = 0, manifestSize = 0, chunkDataSize = 0;
  uint16_t overlapping = 0;
  ASSERT_EQ(0, osCltTeamData_ObjectSeekToReadSections(data_, &credentials_.ClientCredentials, 0, false, 1 << 20,
                                                      s.dimensions.ManifestBufferSize,
                                                      s.dimensions.ChunkDataBufferSize, 1, &sectionSize,
                                                      &manifestSize, &chunkDataSize, &overlapping));
  // Each request below asks for kSection bytes, which must fit in the section size the server
  // agreed to.
  ASSERT_GE(sectionSize, kSection);
  std::vector<uint8_t> transportManifest(manifestSize), transportChunks(chunkDataSize + OSCLTCHK_BUFFER_SLACK);
  // MaximumChunks bounds a section's chunks, so one array serves all sections.
  std::vector<ClientSectionManifestRecord> records(s.dimensions.MaximumChunks);
  LowBWWritePipelineStatisticsType statistics{};
  const StorageModeType mode{OSCMN_DEDUPEMODE_VARIABLE_BLOCK_DEDUPE, 0};
  // Runs on across sections, pairing every manifest record with the next chunk written; at the end
  // it must equal the number of chunks, so none was skipped.
  size_t nextWritten = 0;
  for (uint8_t id = 0; id < kSections; ++id) {
    SCOPED_TRACE(int(id));
    const uint64_t offset = uint64_t{id} * kSection;
    // The read side's transaction works over the chunk data buffer's memory.
    const BufferType byteStream{sectionSize, transportChunks.data()};
    ClientChunkingContextType* chunking = nullptr;
    // No breaker is passed: here chunks come from the server's manifest and are not cut from
    // bytes.
    ASSERT_EQ(0, osCltChk_StartTransaction(&log_, &byteStream, id, nullptr, s.dimensions.MaximumChunks, &mode,
                                           &options_, nullptr, 0, &chunking));
    BufferType manifest{manifestSize, transportManifest.data()};
    uint32_t actual = 0, count = 0;
    bool partial = true;
    ASSERT_EQ(0, osCltTeamData_ObjectGetSectionManifest(data_, &credentials_.ClientCredentials, chunking, id, offset,
                                                        kSection, false, &actual, &count, &partial, &manifest,
                                                        &statistics));
    EXPECT_EQ(kSection, actual);
    EXPECT_FALSE(partial);
    uint32_t populated = 0;
    ASSERT_EQ(0, osCltChk_PopulateClientSectionManifestBuffer(chunking, static_cast<uint32_t>(records.size()),
                                                              records.data(), &populated, false));
    // Fatal, because count is used to index records below.
    ASSERT_EQ(count, populated);
    // The manifest names the chunks as the write cut them.
    std::vector<WrittenChunk> section;
    uint64_t at = offset;
    for (uint32_t c = 0; c < count; ++c, ++nextWritten) {
      ASSERT_LT(nextWritten, run.chunks.size());
      const WrittenChunk& written = run.chunks[nextWritten];
      // The sizes in the manifest, added up from the section's start, must lead to each written
      // offset, which rules out gaps and reordering.
      EXPECT_EQ(at, written.offset);
      at += records[c].ChunkSize;
      EXPECT_EQ(written.size, records[c].ChunkSize);
      EXPECT_EQ(written.hash, hex(records[c].Hash, OSCLTCHK_HASH_SIZE));
      section.push_back(written);
    }
    // Section 0 wants every other chunk, section 1 all of them, section 2 none.
    std::vector<ClientSectionManifestRecord> wanted;
    // Points into section, which is complete by now, so no later growth can move its elements.
    std::vector<const WrittenChunk*> wantedChunks;
    for (uint32_t c = 0; c < count; ++c) {
      // Section 0 keeps indexes 0, 2, 4 and so on.
      if (id == 2 || (id == 0 && c % 2 == 1)) continue;
      wanted.push_back(records[c]);
      wantedChunks.push_back(&section[c]);
    }
    BufferType chunkData{static_cast<uint32_t>(transportChunks.size()), transportChunks.data()};
    // For section 2 this asks for zero chunks, which must succeed and copy nothing.
    ASSERT_EQ(0, osCltTeamData_ObjectGetSectionChunks(data_, &credentials_.ClientCredentials, chunking, id, offset,
                                                      actual, static_cast<uint32_t>(wanted.size()), wanted.data(),
                                                      &manifest, &chunkData, &statistics));
    std::vector<ClientSectionChunkRecord> chunkRecords(wanted.size());
    // The wanted chunks are a part of one section, so kSection bytes hold them.
    std::vector<uint8_t> callerData(kSection);
    BufferType callerBuffer{static_cast<uint32_t>(callerData.size()), callerData.data()};
    uint32_t copied = 0;
    ASSERT_EQ(0, osCltChk_PopulateClientSectionChunkDataBuffer(chunking, static_cast<uint32_t>(chunkRecords.size()),
                                                               chunkRecords.data(), &callerBuffer, &copied));
    ASSERT_EQ(wanted.size(), copied);
    for (size_t i = 0; i < copied; ++i) {
      const ClientSectionChunkRecord& chunk = chunkRecords[i];
      const WrittenChunk& written = *wantedChunks[i];
      EXPECT_EQ(written.hash, hex(chunk.Manifest.Hash, OSCLTCHK_HASH_SIZE));
      ASSERT_EQ(written.size, chunk.DataSize);
      // Chunks come back in the order asked for, so the i-th is compared with the original stream
      // at the i-th wanted offset.
      EXPECT_EQ(0, std::memcmp(chunk.pData, stream.data() + written.offset, chunk.DataSize)) << i;
    }
    ChunkingAPICallMetrics metrics{};
    ASSERT_EQ(0, osCltChk_EndTransaction(&chunking, &metrics));
  }
  EXPECT_EQ(run.chunks.size(), nextWritten);
  EXPECT_EQ(kSections, statistics.GetSectionManifestCallCount);
  // The empty request for section 2 is counted too, which makes three.
  EXPECT_EQ(kSections, statistics.GetSectionChunksCallCount);
  EXPECT_TRUE(transportErrorsAllZero());
  ASSERT_EQ(0, osCltTeamData_CloseDataSession(&data_));
}

}  // namespace
}  // namespace lodestar_team_test
