/*
 * Wraps LZO1X compression and decompression with argument checks, logging and client status codes.
 * Both directions run the same checks before calling the library, then translate its result. The
 * caller's length variable carries the capacity in and the produced size out, and it is written
 * only on success. Library initialisation is a separate call that has to come before either
 * direction.
 */
#include "mod_lib/Lzo.h"

#include <lzo/lzo1x.h>
#include <lzo/lzoconf.h>

namespace {

// Logs the status and hands it back, so an error path can log and return in one statement.
ErrorNum fail(LogContextType* context, ErrorNum status) {
  OSCLT_LOG_GOTO(context, status);
  return status;
}

// Checks shared by both directions; 0 when the arguments may be used.
ErrorNum checkArguments(LogContextType* context, const uint8_t* source, uint32_t sourceLength,
                        const uint8_t* destination, const uint32_t* destinationLength, const char* zeroLengthText) {
  // The length is tested before the pointers, so a null source with length 0 gives the internal
  // error, not the null-parameter one.
  if (sourceLength == 0) {
    OSCLT_LOG_ERROR(context, "%s", zeroLengthText);
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  if (!source) {
    OSCLT_LOG_ERROR(context, "The source data buffer is null.");
    return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  }
  if (!destination) {
    OSCLT_LOG_ERROR(context, "The destination data buffer is null.");
    return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  }
  if (!destinationLength) {
    OSCLT_LOG_ERROR(context, "The destination length is null.");
    return fail(context, OSCLT_CLTERR_NULL_PARAMETER);
  }
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

ErrorNum osCltLzo_InitCompressor(LogContextType* context) {
  if (lzo_init() != LZO_E_OK) {
    OSCLT_LOG_ERROR(context, "Failed to initialize the LZO compression engine.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltLzo_Compress(LogContextType* context, const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                           uint32_t* destinationLength) {
  ErrorNum status = checkArguments(context, source, sourceLength, destination, destinationLength,
                                   "The source data length must be greater than zero.");
  // Past this point destinationLength is known not to be null, so the capacity can be read.
  if (status != OSCLT_ERR_SUCCESS) return status;
  // LZO writes up to its worst case without looking at the capacity, so a
  // smaller destination is refused here rather than overrun.
  if (*destinationLength < OSCLT_LZO_MINIMUM_DESTINATION_SIZE ||
      *destinationLength < osCltLzo_WorstCaseSize(sourceLength)) {
    // For 800 input bytes the worst case is 800 + 50 + 67 = 917, so the fixed minimum of 930
    // decides; for 1600 it is 1600 + 100 + 67 = 1767, which then decides. The sum is 64-bit, so a
    // source length near the uint32_t limit doesn't wrap.
    OSCLT_LOG_ERROR(context, "The size of the destination data buffer can not be less than the compression buffer size.");
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  // The work memory is on the stack, so concurrent calls share none, but the calling thread's
  // stack must have room for it.
  alignas(16) unsigned char workMemory[LZO1X_1_MEM_COMPRESS];
  // lzo_uint can be wider than uint32_t, so the library gets a local variable instead of the
  // caller's pointer.
  lzo_uint compressedLength = *destinationLength;
  int result = lzo1x_1_compress(source, sourceLength, destination, &compressedLength, workMemory);
  if (result != LZO_E_OK) {
    OSCLT_LOG_ERROR(context, "Failed to compress the data and returned with the error code %d.", result);
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  *destinationLength = static_cast<uint32_t>(compressedLength);
  return OSCLT_ERR_SUCCESS;
}

ErrorNum osCltLzo_Decompress(LogContextType* context, const uint8_t* source, uint32_t sourceLength,
                             uint8_t* destination, uint32_t* destinationLength) {
  ErrorNum status = checkArguments(context, source, sourceLength, destination, destinationLength,
                                   "The source length must be greater then zero.");
  if (status != OSCLT_ERR_SUCCESS) return status;
  // Here the incoming value matters to the library: it is the limit on the output, and data that
  // would expand beyond it gives an error.
  lzo_uint decompressedLength = *destinationLength;
  int result = lzo1x_decompress_safe(source, sourceLength, destination, &decompressedLength, nullptr);
  // On failure the destination may already hold part of the output, while the caller's length
  // still holds the capacity.
  if (result != LZO_E_OK) {
    OSCLT_LOG_ERROR(context, "Failed to decompress the data and returned with the error code %d.", result);
    return fail(context, OSCLT_ERR_INTERNAL_ERROR);
  }
  *destinationLength = static_cast<uint32_t>(decompressedLength);
  return OSCLT_ERR_SUCCESS;
}
