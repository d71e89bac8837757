// The public catalog-map calls on a command session: file-map nodes kept as
// objects (key, tag list and meta), path resolution over them, and the
// records of compound-map catalog and data objects. Each takes the address
// of the caller's command session handle first and returns 0 or an ErrorNum.
#pragma once

#include "mod_command/CommandSession.h"
#include "mod_lib/CatMapTypes.h"

// File map records.
ErrorNum osCltCmd_FileMap_EncodeLeafName(CommandSessionHandle* pCommandSessionHandle, const StringType* pLeafName,
                                         StringType* pEncodedLeafName);
// The const arguments are input, the last three are output. Together key, tag list and meta form
// the object that stands for the node, so they belong to one call and should be stored together.
ErrorNum osCltCmd_FileMap_GenerateMetaFromFileInfo(CommandSessionHandle* pCommandSessionHandle,
                                                   const FileInfoType* pFileInfo, const TagListType* pAppTagList,
                                                   const BufferType* pAppMeta, KeyType* pObjectKey,
                                                   TagListType* pObjectTagList, BufferType* pObjectMeta);
// The counterpart of GenerateMetaFromFileInfo. It takes no object key: the file information and
// the application's own tags and meta are read back from the object's tag list and meta alone.
ErrorNum osCltCmd_FileMap_RetrieveFileInfoFromMeta(CommandSessionHandle* pCommandSessionHandle,
                                                   const TagListType* pObjectTagList, const BufferType* pObjectMeta,
                                                   FileInfoType* pFileInfo, TagListType* pAppTagList,
                                                   BufferType* pAppMeta);

// File map paths.
ErrorNum osCltCmd_FileMap_FindNodeIdFromRelativePathName(CommandSessionHandle* pCommandSessionHandle,
                                                         const KeyType* pObjectStoreKey, const char* pInitialNodeId,
                                                         const FilePathType* pFilePath, char* pFileNodeId);
// The reverse lookup of FindNodeIdFromRelativePathName: a node ID goes in and a path comes out.
// Node IDs are bare char pointers without a size, so the caller has to provide the full node ID
// length on both calls, as input here and as output there.
ErrorNum osCltCmd_FileMap_FindRelativePathNameFromNodeId(CommandSessionHandle* pCommandSessionHandle,
                                                         const KeyType* pObjectStoreKey, const char* pTerminalNodeId,
                                                         const char* pFileNodeId, FilePathType* pFilePath);

// Compound map records.
ErrorNum osCltCmd_CompoundMap_GenerateObjectKeys(CommandSessionHandle* pCommandSessionHandle,
                                                 const KeyType* pCompoundObjectKey, uint32_t numDataObjects,
                                                 KeyType* pCatalogObjectKey, uint32_t dataObjectKeyArraySize,
                                                 KeyType* pDataObjectKeyArray);
// Returns no object key, unlike the file map's generator; the keys of the catalog object and its
// data objects come from osCltCmd_CompoundMap_GenerateObjectKeys.
ErrorNum osCltCmd_CompoundMap_GenerateMetaFromCatalogInfo(CommandSessionHandle* pCommandSessionHandle,
                                                          const CatalogObjectInfoType* pCatalogInfo,
                                                          const TagListType* pAppTagList, const BufferType* pAppMeta,
                                                          TagListType* pObjectTagList, BufferType* pObjectMeta);
// The counterpart of GenerateMetaFromCatalogInfo, with the object's tag list and meta as const
// input and three outputs: the catalog information, the application's tags and its meta.
ErrorNum osCltCmd_CompoundMap_RetrieveCatalogInfoFromMeta(CommandSessionHandle* pCommandSessionHandle,
                                                          const TagListType* pObjectTagList,
                                                          const BufferType* pObjectMeta,
                                                          CatalogObjectInfoType* pCatalogInfo,
                                                          TagListType* pAppTagList, BufferType* pAppMeta);
// Works on one data object per call, so a compound object with several of them needs a call for
// each.
ErrorNum osCltCmd_CompoundMap_GenerateMetaFromDataInfo(CommandSessionHandle* pCommandSessionHandle,
                                                       const DataObjectInfoType* pDataInfo,
                                                       const TagListType* pAppTagList, const BufferType* pAppMeta,
                                                       TagListType* pObjectTagList, BufferType* pObjectMeta);
// The counterpart of GenerateMetaFromDataInfo. Catalog and data objects have separate calls and
// separate information types, so the caller must know which kind of object the meta came from.
ErrorNum osCltCmd_CompoundMap_RetrieveDataInfoFromMeta(CommandSessionHandle* pCommandSessionHandle,
                                                       const TagListType* pObjectTagList,
                                                       const BufferType* pObjectMeta, DataObjectInfoType* pDataInfo,
                                                       TagListType* pAppTagList, BufferType* pAppMeta);
