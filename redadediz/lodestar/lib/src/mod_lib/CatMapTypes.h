// The records of the catalog maps that callers fill and read: file-map nodes
// with their status, relative paths, compound-map catalog and data objects.
// They live here, below the maps, so that the record dumps can read them.
#pragma once

#include <cstdint>

#include "mod_lib/ClientTypes.h"

// A node ID is a NUL-terminated text of at most 31 characters in this field.
inline constexpr uint32_t OSCLT_FILEMAP_NODE_ID_SIZE = 32;
inline constexpr uint32_t OSCLT_FILEMAP_PATH_CAPACITY = 4096;

struct FilePathType {
  uint32_t StringSize;
  char String[OSCLT_FILEMAP_PATH_CAPACITY];
};

// Whatever status the caller keeps about a node; the map interprets none of it.
struct StatInfoMetaType {
  uint32_t Version;
  StringType FSIdentifier;
  uint64_t Device;
  uint64_t Inode;
  uint64_t NumLinks;
  uint32_t Mode;
  uint32_t Uid;
  uint32_t Gid;
  uint64_t RDevice;
  uint64_t Size;
  uint64_t BlockSize;
  uint64_t NumBlocks;
  uint64_t ATime;
  uint64_t CTime;
  uint64_t MTime;
  int64_t CreationTime;
  int64_t LastAccessTime;
  int64_t LastWriteTime;
  int64_t ChangeTime;
  uint32_t FileAttributes;
  int64_t AllocationSize;
  int64_t EndOfFile;
  uint32_t NumberOfLinks;
  bool DeletePending;
  BufferType Blob;  // bytes kept behind the meta text
};

struct FileInfoType {
  char FileNodeId[OSCLT_FILEMAP_NODE_ID_SIZE];
  char ParentNodeId[OSCLT_FILEMAP_NODE_ID_SIZE];  // empty for a root node
  StringType LeafName;                            // one path component, in clear
  StatInfoMetaType StatInfoMeta;
};

struct CatalogObjectInfoType {
  uint32_t Version;
  KeyType Key;
  uint32_t DataObjectCount;
  uint32_t ExtentRecordVersion;
  uint64_t ExtentRecordCount;
  uint64_t LogicalObjectSize;
};

struct DataObjectInfoType {
  uint32_t Version;
  KeyType CatalogObjectKey;
  KeyType DataKey;
  uint32_t DataObjectID;
};
