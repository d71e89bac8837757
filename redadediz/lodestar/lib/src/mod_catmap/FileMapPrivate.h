// The file map's codecs, shared by its records and its path walks.
#pragma once

#include "mod_command/CommandSession.h"
#include "mod_transport/ListRecords.h"
#include "mod_lib/CatMapTypes.h"
#include "mod_lib/ErrorNum.h"
#include "mod_lib/SessionLog.h"

ErrorNum osCltFileMapPrv_EncodeTagList(LogContextType* pLogContext, const StringType* pNodeID,
                                       const StringType* pParentNodeID, const StringType* pLeafName,
                                       const TagListType* pAppTagList, TagListType* pObjectTagList);
// Node ID and parent ID with room for 32 characters each, the encoded leaf
// name with room for 255; the rest of the list is the app tag list.
ErrorNum osCltFileMapPrv_DecodeTagList(LogContextType* pLogContext, const TagListType* pObjectTagList,
                                       StringType* pNodeID, StringType* pParentNodeID, StringType* pLeafName,
                                       TagListType* pAppTagList);
ErrorNum osCltFileMapPrv_EncodeObjectMeta(LogContextType* pLogContext, const FileInfoType* pFileInfo,
                                          const BufferType* pAppMeta, BufferType* pObjectMeta);
// copyBlob 1: the blob goes to StatInfoMeta.Blob (capacity in); 0: only its size.
ErrorNum osCltFileMapPrv_DecodeObjectMeta(LogContextType* pLogContext, const BufferType* pObjectMeta,
                                          FileInfoType* pFileInfo, BufferType* pAppMeta, uint32_t copyBlob);

// Path walks: the next component of a path, one listing that must find one
// node, and the walks down a relative path and up to an ancestor.
ErrorNum osCltFileMapPrv_GetNextLeafName(LogContextType* pLogContext, const FilePathType* pFilePath,
                                         uint32_t* pIndex, StringType* pLeafName);
ErrorNum osCltFileMapPrv_GetSingleCatMapObject(LogContextType* pLogContext, CommandSessionHandle* pCommandSessionHandle,
                                               const KeyType* pObjectStoreKey, ObjectListFilterType* pFilter,
                                               const StringType* pLeafName, FileInfoType* pFileInfo);
ErrorNum osCltFileMapPrv_FindNodeIdFromRelativePathName(LogContextType* pLogContext,
                                                        CommandSessionHandle* pCommandSessionHandle,
                                                        const KeyType* pObjectStoreKey,
                                                        const StringType* pInitialNodeId,
                                                        const FilePathType* pFilePath, char* pFileNodeId);
ErrorNum osCltFileMapPrv_FindRelativePathNameFromNodeId(LogContextType* pLogContext,
                                                        CommandSessionHandle* pCommandSessionHandle,
                                                        const KeyType* pObjectStoreKey,
                                                        const StringType* pTerminalNodeId,
                                                        const StringType* pFileNodeId, FilePathType* pFilePath);
