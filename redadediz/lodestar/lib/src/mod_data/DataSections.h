// Section writes and reads of a data session: the caller cuts and hashes its
// own data and moves it a section at a time, each described by its chunk
// manifest. Writing matches a manifest, then stores only the chunks the
// store lacks; reading fetches a manifest, then the chunks the caller wants.
#pragma once

#include <cstdint>

#include "mod_chunker/ClientChunker.h"
#include "mod_data/DataSession.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"

// Nominal section sizes a sections seek accepts.
inline constexpr uint32_t OSCLTDATA_MINIMUM_NOMINAL_SECTION_SIZE = 5242880;
inline constexpr uint32_t OSCLTDATA_MAXIMUM_NOMINAL_SECTION_SIZE = 20971520;

// *pMaximumSectionChunks receives the most chunks one section may have.
ErrorNum osCltData_SeekToWriteSections(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset, bool truncate,
                                       const StorageModeType* pObjectStorageMode,
                                       uint32_t requestedNominalSectionSize,
                                       uint32_t requestedMaximumOverlappingSectionTransactions,
                                       uint32_t* pMaximumSectionChunks);
// pUnmatchedManifestArray holds sectionManifestArraySize records (the sizes
// must be equal) and receives the records of the chunks the store lacks.
ErrorNum osCltData_MatchSectionManifest(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset,
                                        uint32_t sectionSize, uint32_t sectionManifestArraySize,
                                        const ClientSectionManifestRecord* pSectionManifestArray,
                                        uint32_t unmatchedManifestArraySize,
                                        ClientSectionManifestRecord* pUnmatchedManifestArray,
                                        uint32_t* pNumUnmatchedManifestRecordsReturned);
// Completes the oldest matched section with the chunks it lacked (none: an
// empty array and no buffer).
ErrorNum osCltData_StoreSection(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset, uint32_t sectionSize,
                                uint32_t unmatchedChunkArraySize, const ClientSectionChunkRecord* pUnmatchedChunkArray,
                                const BufferType* pUnmatchedChunkDataBuffer);
ErrorNum osCltData_SeekToReadSections(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset,
                                      const StorageModeType* pObjectStorageMode, uint32_t requestedNominalSectionSize,
                                      uint32_t requestedMaximumOverlappingSectionTransactions,
                                      uint32_t* pMaximumSectionChunks);
// -3207 with the outputs filled when the object ends inside the section.
ErrorNum osCltData_GetSectionManifest(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset,
                                      uint32_t requestedNominalSectionSize, bool alignSectionEndToChunkBoundary,
                                      uint32_t sectionManifestArraySize,
                                      ClientSectionManifestRecord* pSectionManifestArray,
                                      uint32_t* pNumSectionManifestRecordsReturned, uint32_t* pActualSectionSize);
// Completes the oldest fetched manifest with the chunks asked for; their
// bytes go into the buffer, whose BufferSize becomes the bytes used.
ErrorNum osCltData_GetSectionChunks(DataSessionHandle* pDataSessionHandle, uint64_t sectionOffset,
                                    uint32_t sectionSize, uint32_t unmatchedManifestArraySize,
                                    const ClientSectionManifestRecord* pUnmatchedManifestArray,
                                    uint32_t unmatchedChunkArraySize, ClientSectionChunkRecord* pUnmatchedChunkArray,
                                    BufferType* pUnmatchedChunkDataBuffer);
