/*
 * Computes and verifies the MD5 checksum of a frame in two layouts. The single-threaded pair
 * checks the sizes, hashes header, body and payload in two passes and then stores or compares the
 * 16 bytes. The multithreaded path splits the payload into 64 KiB pieces and hashes them through
 * the work pool into one shared digest array, while another call hashes the body into the caller's
 * state; the array is then appended to that state. The state stays open so that the header bytes
 * can go in last, once the sizes are final. Validation runs both steps in a row and compares.
 */
#include "mod_transport/FrameChecksum.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "mod_lib/Md5Lanes.h"
#include "mod_lib/WorkPool.h"
#include "mod_lib/WorkRuns.h"

namespace {

constexpr uint32_t kHeaderSize = 32;
// Bytes 0 to 15 hold the checksum itself, so hashing starts behind them; otherwise storing the
// result would change its own input.
constexpr uint32_t kHashedHeaderStart = 16;
// Also the length of the fan-out's Runs array, so the check on threadCount keeps the run loop
// inside it.
constexpr uint32_t kMaximumThreads = 16;

struct MdContextDeleter {
  void operator()(EVP_MD_CTX* state) const { EVP_MD_CTX_free(state); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

ErrorNum fail(LogContextType* context, ErrorNum status) {
  OSCLT_LOG_GOTO(context, status);
  return status;
}

ErrorNum digestFailure(LogContextType* context) {
  OSCLT_LOG_ERROR(context, "Failed to compute checksum");
  return fail(context, OSCLT_ERR_INTERNAL_ERROR);
}

// The message must hold a whole header, and a payload must be present when counted.
bool sizesHold(LogContextType* context, uint32_t frameSize, const uint8_t* payload, uint32_t payloadSize) {
  // frameSize includes the payload. The first test keeps the subtraction in the second from
  // wrapping: 100 bytes with a payload of 68 leave exactly 32 and pass, while a payload of 69
  // leaves 31 and fails.
  if (frameSize < payloadSize || frameSize - payloadSize < kHeaderSize || (payloadSize != 0 && !payload)) {
    OSCLT_LOG_ERROR(context, "Frame of %u bytes cannot hold a header and a payload of %u bytes.", frameSize,
                    payloadSize);
    return false;
  }
  return true;
}

// MD5 fetched once: the per-call lookup of EVP_md5() takes a lock that the
// checksum threads would all contend for.
const EVP_MD* md5Method() {
  // A function-local static is initialised once even when several threads arrive together. Should
  // the fetch fail, EVP_md5() takes over.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return method ? method : EVP_md5();
}

// Hashes two ranges as if they were joined. second may be null when secondSize is 0, since that
// update is skipped; the chain stops at the first failing step, a null state included.
bool md5(const uint8_t* first, size_t firstSize, const uint8_t* second, size_t secondSize,
         uint8_t digest[OSCLT_FRAME_CHECKSUM_SIZE]) {
  MdContext state(EVP_MD_CTX_new());
  unsigned int length = 0;
  return state && EVP_DigestInit_ex(state.get(), md5Method(), nullptr) == 1 &&
         EVP_DigestUpdate(state.get(), first, firstSize) == 1 &&
         (secondSize == 0 || EVP_DigestUpdate(state.get(), second, secondSize) == 1) &&
         EVP_DigestFinal_ex(state.get(), digest, &length) == 1 && length == OSCLT_FRAME_CHECKSUM_SIZE;
}

// The version-4 double MD5 of a frame whose sizes were checked.
bool doubleMd5(const uint8_t* message, uint32_t frameSize, const uint8_t* payload, uint32_t payloadSize,
               uint8_t digest[OSCLT_FRAME_CHECKSUM_SIZE]) {
  const uint8_t* hashed = message + kHashedHeaderStart;
  // At least 16, because sizesHold demands a full header besides the payload. A frame of 1100
  // bytes with a payload of 1000 gives 84 here: 16 of the header and 68 of the body.
  const size_t hashedSize = frameSize - payloadSize - kHashedHeaderStart;
  uint8_t inner[OSCLT_FRAME_CHECKSUM_SIZE];
  return md5(hashed, hashedSize, payload, payloadSize, inner) &&
         md5(hashed, hashedSize, inner, sizeof inner, digest);
}

}  // namespace

ErrorNum osCltTrnPrv_FrameChecksum(LogContextType* context, uint8_t* message, uint32_t frameSize,
                                   const uint8_t* payload, uint32_t payloadSize) {
  if (!message) {
    OSCLT_LOG_ERROR(context, "Address of pFrameBufferArray  is passed as NULL.");
    return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  }
  if (!sizesHold(context, frameSize, payload, payloadSize)) return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  // The digest goes to a local array first, so a failed hash leaves message bytes 0 to 15 as they
  // were. Bytes 16 to 31 are hashed and must hold their final values before this call.
  uint8_t digest[OSCLT_FRAME_CHECKSUM_SIZE];
  if (!doubleMd5(message, frameSize, payload, payloadSize, digest)) return digestFailure(context);
  std::memcpy(message, digest, sizeof digest);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTrnPrv_ValidateChecksum(LogContextType* context, const uint8_t* message, uint32_t frameSize,
                                      const uint8_t* payload, uint32_t payloadSize) {
  if (!message) {
    OSCLT_LOG_ERROR(context, "Address of pFrameBufferArray  is passed as NULL.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (!sizesHold(context, frameSize, payload, payloadSize)) return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  uint8_t digest[OSCLT_FRAME_CHECKSUM_SIZE];
  if (!doubleMd5(message, frameSize, payload, payloadSize, digest)) return digestFailure(context);
  // Reached only with a complete digest, so the mismatch code means differing contents and not a
  // failed computation.
  if (std::memcmp(message, digest, sizeof digest) != 0) return fail(context, OSCLT_TRN_ERR_CHECKSUM_MISMATCH);
  return OSCLT_ERR_SUCCESS;
}

// Reports through Status, since the return value is null on both paths. A run writes only the
// slots of its own pieces in the shared array (piece 3 goes to byte 48), so runs that do not
// overlap need no lock.
void* osCltTrnPrv_ComputeChecksum(void* workerRecord) {
  auto* work = static_cast<ChecksumWorkerRecord*>(workerRecord);
  // Refuses a run that starts at or past the payload's end. The product is 64-bit because piece
  // 65536 would begin at 4 GiB, which is 0 in 32 bits.
  if (work->PieceCount != 0 &&
      uint64_t{work->FirstPiece} * OSCLT_FRAME_CHECKSUM_PIECE_SIZE >= uint64_t{work->PayloadSize}) {
    work->Status = digestFailure(work->Context);
    return nullptr;
  }
  work->Status = osCltMd5_Pieces(work->Payload, work->PayloadSize, OSCLT_FRAME_CHECKSUM_PIECE_SIZE,
                                 work->FirstPiece, work->PieceCount,
                                 work->Digests + uint64_t{work->FirstPiece} * OSCLT_FRAME_CHECKSUM_SIZE)
                     ? OSCLT_ERR_SUCCESS
                     : digestFailure(work->Context);
  return nullptr;
}

namespace {

// The calls of one checksum fan-out: one per run of pieces, and one more that
// hashes the body into the caller's state meanwhile.
struct ChecksumFanOut {
  ChecksumWorkerRecord Runs[kMaximumThreads];
  uint32_t RunCount;
  const uint8_t* Body;
  size_t BodySize;
  EVP_MD_CTX* State;
  bool BodyHashed;
};

// Indexes below RunCount are piece runs and the next one is the body, so the pool must be given
// RunCount + 1 calls. Only the body call touches State, which threads could not update at the same
// time.
void checksumCall(void* argument, uint32_t index) {
  auto* fanOut = static_cast<ChecksumFanOut*>(argument);
  if (index < fanOut->RunCount) {
    osCltTrnPrv_ComputeChecksum(&fanOut->Runs[index]);
    return;
  }
  fanOut->BodyHashed = EVP_DigestInit_ex(fanOut->State, md5Method(), nullptr) == 1 &&
                       EVP_DigestUpdate(fanOut->State, fanOut->Body, fanOut->BodySize) == 1;
}

}  // namespace

ErrorNum osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(LogContextType* context, uint32_t threadCount,
                                                      const uint8_t* message, uint32_t frameSize,
                                                      const uint8_t* payload, uint32_t payloadSize,
                                                      EVP_MD_CTX* state) {
  if (!message) {
    OSCLT_LOG_ERROR(context, "Address of pFrameBufferArray  is passed as NULL.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (!state) {
    OSCLT_LOG_ERROR(context, "Address of pCTX  is passed as NULL.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (threadCount < 1 || threadCount > kMaximumThreads) {
    OSCLT_LOG_ERROR(context, "Invalid thread count of %u.", threadCount);
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (!sizesHold(context, frameSize, payload, payloadSize)) return fail(context, OSCLT_ERR_INTERNAL_ERROR);

  // Rounds up: 65536 bytes make one piece, 65537 make two and an empty payload none. The sum is
  // 64-bit because a payload near 4 GiB would wrap.
  const uint32_t pieces = static_cast<uint32_t>(
      (uint64_t{payloadSize} + OSCLT_FRAME_CHECKSUM_PIECE_SIZE - 1) / OSCLT_FRAME_CHECKSUM_PIECE_SIZE);
  // Each thread takes whole groups of pieces that hash side by side.
  const uint32_t width = osCltMd5_Width();
  const uint32_t groups = (pieces + width - 1) / width;
  // Zero without a payload; the body's call is then the only one.
  const uint32_t threads = std::min(groups, threadCount);
  uint8_t* digests = nullptr;
  if (pieces != 0) {
    digests = static_cast<uint8_t*>(osCltWorkPool_Scratch(uint64_t{pieces} * OSCLT_FRAME_CHECKSUM_SIZE));
    if (!digests) {
      OSCLT_LOG_ERROR(context, "Unable to allocate space for computing payload checksum.");
      return fail(context, OSCLT_CLTERR_MALLOC_FAILURE);
    }
  }
  ChecksumFanOut fanOut;
  fanOut.RunCount = threads;
  // The body starts after the whole header. Bytes 16 to 31 are left to
  // osCltTrnPrv_FinishChecksumMT, so the caller may still fill them in after this call.
  fanOut.Body = message + kHeaderSize;
  fanOut.BodySize = frameSize - payloadSize - kHeaderSize;
  fanOut.State = state;
  fanOut.BodyHashed = false;
  for (uint32_t t = 0; t < threads; ++t) {
    const osCltWorkRun run = osCltPrv_WorkRun(groups, threads, t);
    const uint32_t first = run.First * width;
    // The last group may be short. With a width of 4, 10 pieces make 3 groups; a run holding just
    // the third starts at piece 8 and takes 2 pieces instead of 4.
    const uint32_t count = std::min(run.Count * width, pieces - first);
    // Status starts as a failure, so a run that was not executed cannot pass for a finished one.
    fanOut.Runs[t] = {context, OSCLT_ERR_INTERNAL_ERROR, first, count, payloadSize, payload, digests};
  }
  ErrorNum status = OSCLT_ERR_SUCCESS;
  // The body's call takes no thread of its own: it is the caller's share
  // when the pieces use every thread asked for.
  if (osCltWorkPool_Run(std::max(threads, 1u), threads + 1, checksumCall, &fanOut) != OSCLT_ERR_SUCCESS)
    status = OSCLT_ERR_INTERNAL_ERROR;
  if (status == OSCLT_ERR_SUCCESS && !fanOut.BodyHashed) {
    OSCLT_LOG_ERROR(context, "Failed to compute checksum");
    OSCLT_LOG_GOTO(context, OSCLT_ERR_INTERNAL_ERROR);
    status = OSCLT_ERR_INTERNAL_ERROR;
  }
  for (uint32_t t = 0; t < threads && status == OSCLT_ERR_SUCCESS; ++t) {
    if (fanOut.Runs[t].Status != OSCLT_ERR_SUCCESS) {
      OSCLT_LOG_ERROR(context, "Checksum computation thread failed, error %d", fanOut.Runs[t].Status);
      status = fanOut.Runs[t].Status;
    }
  }
  if (status != OSCLT_ERR_SUCCESS) {
    OSCLT_LOG_ERROR(context, "Unable to compute payload checksum.");
    return fail(context, status);
  }
  // The slots are in payload order whichever run finished first, so the result does not depend on
  // threadCount. This must follow the body's update, because MD5 depends on the order of its
  // input.
  if (pieces != 0 && EVP_DigestUpdate(state, digests, uint64_t{pieces} * OSCLT_FRAME_CHECKSUM_SIZE) != 1)
    return digestFailure(context);
  return OSCLT_ERR_SUCCESS;
}

// digest may be message itself, since writing bytes 0 to 15 leaves the hashed bytes 16 to 31
// alone. The state is finalised here and needs a new init before further use.
ErrorNum osCltTrnPrv_FinishChecksumMT(LogContextType* context, const uint8_t* message, EVP_MD_CTX* state,
                                      uint8_t digest[OSCLT_FRAME_CHECKSUM_SIZE]) {
  unsigned int length = 0;
  if (EVP_DigestUpdate(state, message + kHashedHeaderStart, kHeaderSize - kHashedHeaderStart) != 1 ||
      EVP_DigestFinal_ex(state, digest, &length) != 1 || length != OSCLT_FRAME_CHECKSUM_SIZE)
    return digestFailure(context);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltTrnPrv_ValidateChecksumMT(LogContextType* context, uint32_t threadCount, const uint8_t* message,
                                        uint32_t frameSize, const uint8_t* payload, uint32_t payloadSize) {
  MdContext state(EVP_MD_CTX_new());
  if (!state) return digestFailure(context);
  // This call also refuses a null message before its bytes are read below. Any failure code it
  // returns, such as the one for memory, becomes the internal error.
  if (osCltTrnPrv_MessageBodyPlusPayloadChecksumMT(context, threadCount, message, frameSize, payload, payloadSize,
                                                   state.get()) != OSCLT_ERR_SUCCESS)
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  uint8_t digest[OSCLT_FRAME_CHECKSUM_SIZE];
  if (osCltTrnPrv_FinishChecksumMT(context, message, state.get(), digest) != OSCLT_ERR_SUCCESS)
    return OSCLT_ERR_INTERNAL_ERROR;
  if (std::memcmp(message, digest, sizeof digest) != 0) return fail(context, OSCLT_TRN_ERR_CHECKSUM_MISMATCH);
  return OSCLT_ERR_SUCCESS;
}
