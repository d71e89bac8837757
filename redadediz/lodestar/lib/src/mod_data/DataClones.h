// Parent objects of a data session and what it does with them: byte ranges of
// a parent cloned into the session's object on the server without crossing
// the wire, and parent ranges read straight into a caller's buffer.
#pragma once

#include <cstdint>

#include "mod_data/DataSession.h"
#include "mod_lib/ClientTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_transport/ObjectRecords.h"

struct ClientDataSessionContextType;

// Opens the object named by the key as a parent of the session and fills
// pParentObject with it. -3221 when the server or the session holds as many
// parents as it can.
ErrorNum osCltData_OpenParent(DataSessionHandle* pDataSessionHandle, KeyType* pParentObjectKey,
                              ObjectType* pParentObject);
// Closes an open parent; in clone mode its cached clone requests go out first
// (a soft clone status is returned with the parent closed).
ErrorNum osCltData_CloseParent(DataSessionHandle* pDataSessionHandle, KeyType* pParentObjectKey);
// Clone mode at offset of the session's object; up to
// maximumCachedParentObjectExtents parent extents are held before a request.
ErrorNum osCltData_SeekToCloneExtents(DataSessionHandle* pDataSessionHandle, uint64_t offset, bool truncate,
                                      uint32_t maximumCachedParentObjectExtents);
// Clones one extent of an open parent at the clone position. *pBytesCloned is
// what the server cloned during the call (earlier cached extents included);
// after a soft failure *pBadParentObjectKeyExtent names where it stopped.
ErrorNum osCltData_CloneExtent(DataSessionHandle* pDataSessionHandle, ObjectKeyExtent* pParentObjectKeyExtent,
                               uint64_t* pBytesCloned, ObjectKeyExtent* pBadParentObjectKeyExtent);

// Read-parent mode (high bandwidth only); dataBufferSize bounds one read.
ErrorNum osCltData_SeekToReadParentExtents(DataSessionHandle* pDataSessionHandle, bool useLowBandwidthMode,
                                           uint32_t dataBufferSize);
// Reads the extent of an open parent; BufferSize becomes the bytes read. -3207
// when the parent ended inside the extent.
ErrorNum osCltData_ReadParentExtent(DataSessionHandle* pDataSessionHandle, ObjectKeyExtent* pParentObjectKeyExtent,
                                    BufferType* pRequestedData);

// The locked bodies (SessionMutex held), also called by the write-in-place layer.
ErrorNum osCltDataPrv_SeekToReadParentExtentsLocked(ClientDataSessionContextType* pContext, bool useLowBandwidthMode,
                                                    uint32_t dataBufferSize);
ErrorNum osCltDataPrv_ReadParentExtentLocked(ClientDataSessionContextType* pContext,
                                             ObjectKeyExtent* pParentObjectKeyExtent, BufferType* pRequestedData);
