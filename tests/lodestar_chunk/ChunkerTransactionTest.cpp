// Dimensioning, start and end of a chunking transaction, and its metrics.
#include <gtest/gtest.h>

#include "ChunkTestSupport.h"
#include "mod_chunker/ClientChunkerDebug.h"

namespace {

// The tests here drive the osCltChk_ interface from outside: sizing the buffers, starting a
// transaction, cutting and hashing, ending it, and reading back what it logged. Refusals are
// checked twice, by the status returned and by the text found in the log. Where a test needs the
// detailed dump it builds a second, verbose log context, uses it for one transaction, and reads
// its file only after that transaction has gone out of scope. Statuses come in two kinds in the
// start test: -1100 for a missing or empty argument and -1000 for a choice of chunker or block
// size that does not fit.
class ChunkerTransactionTest : public ChunkTest {};

// Only the address of this function matters: each row that passes it is refused before cutting
// could begin.
size_t fakeCut(void*, const uint8_t*, size_t) { return 0; }

// With 20971520 bytes and a minimum of 700, the division gives 29959.3 and the expected count is
// 29960, so the variable case rounds up. The manifest figure is then 29960 * 22 + 10240 = 669360,
// and the data figure is 29960 * 23 + 20971520 + 10619 + 10240 = 21681459. Mode NONE must give the
// same numbers as variable mode.
TEST_F(ChunkerTransactionTest, DimensioningPerStorageMode) {
  const struct {
    uint32_t bufferSize;
    StorageModeType mode;
    // The fixed rows divide without rounding up: 1048576 / 4096 is 256 chunks, while 100 / 4096 is
    // 0. With no chunks the per-chunk terms vanish, yet the constant parts of both buffer sizes
    // stay.
    ChunkingDimensions expected;
  } cases[] = {
      {20 << 20, variableMode(), {700, 10619, 29960, 669360, 21681459}},
      {20 << 20, {OSCMN_DEDUPEMODE_NONE, 0}, {700, 10619, 29960, 669360, 21681459}},
      {1 << 20, fixedMode(4096), {4096, 4096, 256, 256 * 22 + 10240, 256 * 23 + (1 << 20) + 4096 + 10240}},
      {100, fixedMode(4096), {4096, 4096, 0, 10240, 100 + 4096 + 10240}},
  };
  for (const auto& c : cases) {
    ChunkingDimensions d{};
    ASSERT_EQ(0, osCltChk_CalculateDimensioningForStorageMode(log(), c.bufferSize, &c.mode, &d));
    EXPECT_EQ(c.expected.MinChunkSize, d.MinChunkSize);
    EXPECT_EQ(c.expected.MaxChunkSize, d.MaxChunkSize);
    EXPECT_EQ(c.expected.MaximumChunks, d.MaximumChunks);
    EXPECT_EQ(c.expected.ManifestBufferSize, d.ManifestBufferSize);
    EXPECT_EQ(c.expected.ChunkDataBufferSize, d.ChunkDataBufferSize);
  }
}

// All refusals share the status -1000, so only the logged message tells which check fired. That is
// why each row carries its text.
TEST_F(ChunkerTransactionTest, DimensioningRefusesBadInput) {
  const StorageModeType variable = variableMode(), zeroBlock = fixedMode(0), unknown{3, 0};
  const struct {
    uint32_t bufferSize;
    const StorageModeType* mode;
    // False passes a null result pointer, as the row needs a way to leave out the output itself.
    bool withResult;
    const char* message;
  } cases[] = {
      {0, &variable, true, "Invalid data buffer size."},
      {4096, nullptr, true, "pObjectStorageMode is NULL."},
      {4096, &variable, false, "pDimensions is NULL."},
      {4096, &unknown, true, "Unexpected storage mode : 3."},
      {4096, &zeroBlock, true, "Invalid fixed block size : 0."},
  };
  for (const auto& c : cases) {
    ChunkingDimensions d{1, 1, 1, 1, 1};
    EXPECT_EQ(-1000, osCltChk_CalculateDimensioningForStorageMode(log(), c.bufferSize, c.mode, c.withResult ? &d : nullptr))
        << c.message;
    EXPECT_NE(std::string::npos, logText().find(c.message)) << c.message;
  }
}

TEST_F(ChunkerTransactionTest, StartRefusesBadArgumentsAndChunkerChoices) {
  Bytes bytes(4096);
  // These split one condition into two: emptyBuffer has a location but no size, nullBuffer a size
  // but no location. Start reports them with different messages.
  BufferType buffer{4096, bytes.data()}, emptyBuffer{0, bytes.data()}, nullBuffer{4096, nullptr};
  const StorageModeType variable = variableMode(), fixed = fixedMode(4096), zeroBlock = fixedMode(0),
                        hugeBlock = fixedMode(65536);
  // The two are opposites: external has a function without a callback context, noFunction a
  // context without a function. Only the function decides whether an external chunker was given,
  // so noFunction passes even with a fixed block mode.
  const ExternalChunkerType external{nullptr, fakeCut}, noFunction{&bytes, nullptr};
  const struct {
    const char* message;
    // The row without a log can be judged by its status alone, because there is nowhere for the
    // message to go.
    bool withLog;
    const BufferType* buffer;
    const StorageModeType* mode;
    bool withOptions;
    bool withResult;
    const ExternalChunkerType* external;
    uint16_t varFix;
    ErrorNum status;
  } cases[] = {
      {"The log context handle is null.", false, &buffer, &variable, true, true, nullptr, 0, -1100},
      {"The given buffer is null.", true, nullptr, &variable, true, true, nullptr, 0, -1100},
      {"The given buffer is null.", true, &nullBuffer, &variable, true, true, nullptr, 0, -1100},
      {"The buffer size must be greater than zero.", true, &emptyBuffer, &variable, true, true, nullptr, 0, -1100},
      {"The object storage mode pointer is null.", true, &buffer, nullptr, true, true, nullptr, 0, -1100},
      {"The session options pointer is null.", true, &buffer, &variable, false, true, nullptr, 0, -1100},
      {"The chunking context pointer is null.", true, &buffer, &variable, true, false, nullptr, 0, -1100},
      {"External chunkers can only be used in variable block mode", true, &buffer, &fixed, true, true, &external, 0, -1000},
      {"VarFix chunker can only be used in variable block mode", true, &buffer, &fixed, true, true, nullptr, 4096, -1000},
      {"VarFix chunker and External chunker are mutually exclusive", true, &buffer, &variable, true, true, &external, 4096, -1000},
      {"Invalid fixed block size : 0.", true, &buffer, &zeroBlock, true, true, nullptr, 0, -1000},
      {"Invalid fixed block size : 65536.", true, &buffer, &hugeBlock, true, true, nullptr, 0, -1000},
      {nullptr, true, &buffer, &fixed, true, true, &noFunction, 0, 0},  // no function: no external chunker
  };
  for (const auto& c : cases) {
    // The handle starts as a non-null junk pointer, so finding null afterwards proves that a
    // refused start wrote to it. It must not be dereferenced.
    ClientChunkingContextType* context = reinterpret_cast<ClientChunkingContextType*>(&bytes);
    EXPECT_EQ(c.status, osCltChk_StartTransaction(c.withLog ? log() : nullptr, c.buffer, 1, nullptr, 10, c.mode,
                                                  c.withOptions ? &options_ : nullptr, c.external, c.varFix,
                                                  c.withResult ? &context : nullptr));
    // The accepted row has no message, so it has to leave the loop body before the log search,
    // which would build a string from null. It also ends its transaction, since a started one must
    // be freed.
    if (c.status == 0) {
      ASSERT_NE(nullptr, context);
      ChunkingAPICallMetrics metrics{};
      EXPECT_EQ(0, osCltChk_EndTransaction(&context, &metrics));
      continue;
    }
    // With withResult false the start never saw the variable, which still holds the junk pointer.
    if (c.withResult) {
      EXPECT_EQ(nullptr, context);
    }
    if (c.withLog) {
      EXPECT_NE(std::string::npos, logText().find(c.message)) << c.message;
    }
  }
}

// The same metrics object is handed to both ends, and each end adds its transaction's counts
// instead of overwriting them: 1 + 1 gives the 2 expected for every call type used.
TEST_F(ChunkerTransactionTest, EndFreesOnEveryPathAndAddsMetricsUp) {
  Bytes bytes = mixedBytes(30000, 1);
  ChunkingAPICallMetrics total{};
  for (int round = 0; round < 2; ++round) {
    Transaction t(log(), bytes, variableMode(), 100);
    ASSERT_EQ(0, t.startStatus);
    cutAndHash(t, 30000);
    EXPECT_EQ(0, t.end(&total));
    // Ending also clears the caller's handle, which keeps a stale pointer from being used again.
    EXPECT_EQ(nullptr, t.get());
  }
  EXPECT_EQ(2u, total.CallCount[OSCLTCHK_API_START_TRANSACTION]);
  // This counter rises once per round beside the plain start counter, although the round starts
  // only one transaction.
  EXPECT_EQ(2u, total.CallCount[OSCLTCHK_API_START_TRANSACTION_MAN_BUF]);
  EXPECT_EQ(2u, total.CallCount[OSCLTCHK_API_CHUNK]);
  EXPECT_EQ(2u, total.CallCount[OSCLTCHK_API_HASH_CHUNKS]);
  EXPECT_EQ(2u, total.CallCount[OSCLTCHK_API_END_TRANSACTION]);
  EXPECT_EQ(0u, total.CallCount[OSCLTCHK_API_UNUSED_15]);

  // Without metrics the transaction is still freed (the sanitizers see a leak otherwise).
  Transaction t(log(), bytes, variableMode(), 100);
  // The status is an error, but the handle is cleared all the same: a caller that gets -1100 here
  // must not end the transaction a second time.
  EXPECT_EQ(-1100, t.end(nullptr));
  EXPECT_EQ(nullptr, t.get());
  EXPECT_NE(std::string::npos, logText().find("The given pChunkingAPICallMetrics is null."));
  // A handle variable holding null and a missing handle variable are separate cases, and both are
  // refused.
  ClientChunkingContextType* none = nullptr;
  EXPECT_EQ(-1100, osCltChk_EndTransaction(&none, &total));
  EXPECT_EQ(-1100, osCltChk_EndTransaction(nullptr, &total));
}

// Cutting 4000 bytes into blocks of 1000 gives the 4 records counted below. The inner block
// destroys the transaction before verbose is cleaned, because the transaction was started with
// that log context.
TEST_F(ChunkerTransactionTest, AccessorsAndRecordDump) {
  LogContextType verbose = makeLogContext(dir_.file("verbose.log"));
  Bytes bytes = randomBytes(4000, 2);
  {
    Transaction t(&verbose, bytes, fixedMode(1000), 10);
    ASSERT_EQ(0, t.startStatus);
    cutAndHash(t, 4000);
    uint32_t count = 0;
    uint8_t id = 0;
    EXPECT_EQ(0, osCltChk_GetChunkManifestRecordCount(t.get(), &count));
    EXPECT_EQ(0, osCltChk_GetChunkingTransactionId(t.get(), &id));
    EXPECT_EQ(4u, count);
    EXPECT_EQ(7u, id);
    EXPECT_EQ(-1100, osCltChk_GetChunkManifestRecordCount(t.get(), nullptr));
    EXPECT_EQ(-1100, osCltChk_GetChunkingTransactionId(t.get(), nullptr));
    EXPECT_EQ(-1100, osCltChk_GetChunkManifestRecordCount(nullptr, &count));
    EXPECT_EQ(0, osCltChk_DumpChunkRecords(t.get()));
  }
  const std::string text = readFile(dir_.file("verbose.log"));
  // Records are numbered from 0, so chunk 2 covers bytes 2000 to 2999.
  const Hash third = sha1(bytes.data() + 2000, 1000);
  char hex[41];
  // Each call writes two digits and a terminator, which the next call overwrites. The last
  // terminator lands in hex[40], hence the 41 characters.
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", third[i]);
  EXPECT_NE(std::string::npos,
            text.find(std::string("Chunk = 2, Hash = ") + hex + ", IsNewChunk = n Size = (Compressed 0 / Uncompressed 1000)"));
  osCltTbl_CleanTubeLogContext(&verbose);
}

}  // namespace

namespace {

// Lines of text in the log, in order, each one whole line.
bool linesInOrder(const std::string& text, std::initializer_list<const char*> lines) {
  // The search resumes where the last match ended, so a line that occurs only earlier in the text
  // does not count. The appended newline pins the end of a line but not its start, so a prefix
  // written ahead of the text still matches.
  size_t at = 0;
  for (const char* line : lines) {
    at = text.find(std::string(line) + "\n", at);
    if (at == std::string::npos) return false;
    // This steps over the text but not over its newline.
    at += std::string(line).size();
  }
  return true;
}

TEST_F(ChunkerTransactionTest, ContextDump) {
  LogContextType verbose = makeLogContext(dir_.file("verbose.log"));
  Bytes bytes = randomBytes(5000, 3);
  {
    // Five blocks of 1000 bytes fill half of the 10 records allowed, which lets the dump show the
    // limit and the count as different numbers.
    Transaction t(&verbose, bytes, fixedMode(1000), 10);
    uint32_t reached = 0;
    ASSERT_EQ(0, osCltChk_Chunk(t.get(), 5000, false, &reached));
    ASSERT_EQ(0, osCltChk_HashChunks(t.get(), 2, &reached));  // dumps the context as it enters
  }
  const std::string text = readFile(dir_.file("verbose.log"));
  // The dump is taken before hashing starts, so it shows 5 chunks cut, 0 hashed and the chunk
  // operation as the last one, even though two chunks are hashed by the same call. The text (nil)
  // is how glibc prints a null pointer.
  EXPECT_TRUE(linesInOrder(text, {"pChunkingContext RECORD:", "ChunkingTransactionId = 7",
                                  "ByteStreamBuffer size (Bytes) = 5000", "MaximumChunks = 10",
                                  "ChunkManifestRecordCount = 5", "UnmatchedChunkCount = 0",
                                  "ByteStreamBufferOffset = 5000", "ChunkHashedCount = 0", "LastPerformedOperation:",
                                  "Chunk operation", "ExternalChunker: pCallbackContext = (nil), fCallbackFunction = (nil)",
                                  "VarFixChunkSize: 0"}));
  EXPECT_NE(std::string::npos, text.find("Entering osCltChk_HashChunks"));
  EXPECT_NE(std::string::npos, text.find("Leaving osCltChk_HashChunks"));

  // A null context is still logged, with the caller's name and line number passed in, instead of
  // being read.
  rDbgPrv_LogClientChunkingContextType(&verbose, "f.cpp", "caller", 5, 0, nullptr);
  const std::string withNull = readFile(dir_.file("verbose.log"));
  EXPECT_TRUE(linesInOrder(withNull, {"rDbgPrv_LogClientChunkingContextType invoked from caller Ln 5",
                                      "pChunkingContext is passed as NULL in function "}));
  // A log that takes errors only gets nothing.
  Transaction quiet(log(), bytes, fixedMode(1000), 10);
  rDbgPrv_LogClientChunkingContextType(log(), "f.cpp", "caller", 5, 0, quiet.get());
  EXPECT_EQ(std::string::npos, logText().find("RECORD"));

  // The position in this array is the operation code, so the order is part of the test. Codes 0 to
  // 11 have names, and 12 is the first that falls through to the invalid text.
  const char* texts[] = {"No operation", "Start transaction operation", "Chunk operation", "Hash chunks operation",
                         "Populate manifest buffer operation", "Populate unmatched manifest buffer operation",
                         "Load server manifest operation", "Mark new chunks operation",
                         "Mark new client chunks operation", "Compress new chunks operation",
                         "Populate chunk buffer operation", "Load server chunk data operation",
                         "Invalid last performed operation"};
  for (uint32_t i = 0; i < std::size(texts); ++i) EXPECT_STREQ(texts[i], osCltChk_ChunkingOperationToString(i));
  EXPECT_STREQ("Invalid last performed operation", osCltChk_ChunkingOperationToString(0xFFFFFFFF));
  osCltTbl_CleanTubeLogContext(&verbose);
}

}  // namespace
