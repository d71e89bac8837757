// The file map's codecs, shared by its records and its path walks.
#pragma once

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
