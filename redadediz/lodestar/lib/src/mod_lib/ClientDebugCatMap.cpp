// Dumps of the catalog-map records: file paths, file information with its
// status, compound-map catalog and data object information.
#include "mod_lib/ClientDebugCatMap.h"

using rdbgprv::yesNo;

// Relies on begin to write the entry line and to refuse both a null record and a level below the
// module's threshold; pFilePath is dereferenced only after begin has returned true. The other
// record dumps here keep the same order.
void rDbgPrv_CatMap_LogFilePathType(RDBGPRV_DUMP_ARGS, const FilePathType* pFilePath) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pFilePath, "pFilePath is passed as NULL in function ", __LINE__)) return;
  // The precision comes from sizeof the character array, not from StringSize, so a wrong
  // StringSize cannot stretch the read. The size is printed as a separate fact beside the text.
  RDBGPRV_LINE(dump, "pFilePath.String = %.*s, pFilePath.StringSize = %u", RDBGPRV_FIELD(pFilePath->String),
               pFilePath->StringSize);
}

// Writes the record's own identifiers and leaf name, then hands the embedded status record to that
// record's dump. One admitted call therefore gives two entry lines, both naming the same outside
// caller.
void rDbgPrv_CatMap_LogFileInfoType(RDBGPRV_DUMP_ARGS, const FileInfoType* pFileInfo) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pFileInfo, "pFileInfo is passed as NULL in function ", __LINE__)) return;
  RDBGPRV_LINE(dump, "FileInfo.FileNodeId = %.*s.", RDBGPRV_FIELD(pFileInfo->FileNodeId));
  RDBGPRV_LINE(dump, "FileInfo.ParentNodeId = %.*s.", RDBGPRV_FIELD(pFileInfo->ParentNodeId));
  RDBGPRV_LINE(dump, "FileInfo.LeafName = %.*s.", RDBGPRV_FIELD(pFileInfo->LeafName.String));
  // The address of an embedded member cannot be null once pFileInfo has passed begin, so the
  // nested dump's NULL line is not reached from here.
  rDbgPrv_CatMap_LogStatInfoMetaType(RDBGPRV_NESTED(dump), &pFileInfo->StatInfoMeta);
}

// Numbers go out as stored: times, mode and attributes are not turned into dates or flag names.
// Dump::line carries a printf format attribute, so a field whose type changes needs its %u, %lu or
// %ld changed with it.
void rDbgPrv_CatMap_LogStatInfoMetaType(RDBGPRV_DUMP_ARGS, const StatInfoMetaType* pStatInfoMeta) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pStatInfoMeta, "pStatInfoMeta is passed as NULL in function ", __LINE__)) return;
  const StatInfoMetaType& s = *pStatInfoMeta;
  RDBGPRV_LINE(dump, "StatInfoMeta.Version = %u.", s.Version);
  RDBGPRV_LINE(dump, "StatInfoMetaFSIdentifier = %.*s (%u).", RDBGPRV_FIELD(s.FSIdentifier.String),
               s.FSIdentifier.StringSize);
  RDBGPRV_LINE(dump, "StatInfoMeta.Device = %lu.", s.Device);
  RDBGPRV_LINE(dump, "StatInfoMeta.Inode = %lu.", s.Inode);
  RDBGPRV_LINE(dump, "StatInfoMeta.NumLinks = %lu.", s.NumLinks);
  RDBGPRV_LINE(dump, "StatInfoMeta.Mode = %u.", s.Mode);
  RDBGPRV_LINE(dump, "StatInfoMeta.Uid = %u.", s.Uid);
  RDBGPRV_LINE(dump, "StatInfoMeta.Gid = %u.", s.Gid);
  RDBGPRV_LINE(dump, "StatInfoMeta.RDevice = %lu.", s.RDevice);
  RDBGPRV_LINE(dump, "StatInfoMeta.Size = %lu.", s.Size);
  RDBGPRV_LINE(dump, "StatInfoMeta.BlockSize = %lu.", s.BlockSize);
  RDBGPRV_LINE(dump, "StatInfoMeta.NumBlocks = %lu.", s.NumBlocks);
  RDBGPRV_LINE(dump, "StatInfoMeta.ATime = %lu.", s.ATime);
  RDBGPRV_LINE(dump, "StatInfoMeta.MTime = %lu.", s.MTime);
  RDBGPRV_LINE(dump, "StatInfoMeta.CTime = %lu.", s.CTime);
  // This second group of times is printed as signed with %ld, where ATime, MTime and CTime above
  // use %lu.
  RDBGPRV_LINE(dump, "StatInfoMeta.CreationTime = %ld.", s.CreationTime);
  RDBGPRV_LINE(dump, "StatInfoMeta.LastAccessTime = %ld.", s.LastAccessTime);
  RDBGPRV_LINE(dump, "StatInfoMeta.LastWriteTime = %ld.", s.LastWriteTime);
  RDBGPRV_LINE(dump, "StatInfoMeta.ChangeTime = %ld.", s.ChangeTime);
  RDBGPRV_LINE(dump, "StatInfoMeta.FileAttributes = %u.", s.FileAttributes);
  RDBGPRV_LINE(dump, "StatInfoMeta.AllocationSize = %ld.", s.AllocationSize);
  RDBGPRV_LINE(dump, "StatInfoMeta.EndOfFile = %ld.", s.EndOfFile);
  RDBGPRV_LINE(dump, "StatInfoMeta.NumberOfLinks = %u.", s.NumberOfLinks);
  RDBGPRV_LINE(dump, "StatInfoMeta.DeletePending = %s.", yesNo(s.DeletePending));
  // Only the blob's size is shown; its content is not read.
  RDBGPRV_LINE(dump, "StatInfoMeta.Blob.BufferSize = %u.", s.Blob.BufferSize);
}

// The object and extent counts are printed as plain numbers and no list is walked, so the output
// has a fixed length whatever the counts are.
void rDbgPrv_CatMap_LogCatalogObjectInfoType(RDBGPRV_DUMP_ARGS, const CatalogObjectInfoType* pCatalogInfo) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCatalogInfo, "pCatalogInfo is passed as NULL in function ", __LINE__)) return;
  const CatalogObjectInfoType& c = *pCatalogInfo;
  RDBGPRV_LINE(dump, "CatalogInfo.Version = %u.", c.Version);
  RDBGPRV_LINE(dump, "CatalogInfo.Key = %.*s.", RDBGPRV_FIELD(c.Key.String));
  RDBGPRV_LINE(dump, "CatalogInfo.DataObjectCount = %u.", c.DataObjectCount);
  RDBGPRV_LINE(dump, "CatalogInfo.ExtentRecordVersion = %u.", c.ExtentRecordVersion);
  RDBGPRV_LINE(dump, "CatalogInfo.ExtentRecordCount = %lu.", c.ExtentRecordCount);
  RDBGPRV_LINE(dump, "CatalogInfo.LogicalObjectSize = %lu.", c.LogicalObjectSize);
}

void rDbgPrv_CatMap_LogDataObjectInfoType(RDBGPRV_DUMP_ARGS, const DataObjectInfoType* pDataInfo) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pDataInfo, "pDataInfo is passed as NULL in function ", __LINE__)) return;
  const DataObjectInfoType& d = *pDataInfo;
  RDBGPRV_LINE(dump, "DataInfo.Version = %u.", d.Version);
  // The label says CatalogKey although the field is CatalogObjectKey; a search of the log has to
  // use the label.
  RDBGPRV_LINE(dump, "DataInfo.CatalogKey = %.*s.", RDBGPRV_FIELD(d.CatalogObjectKey.String));
  RDBGPRV_LINE(dump, "DataInfo.DataKey = %.*s.", RDBGPRV_FIELD(d.DataKey.String));
  RDBGPRV_LINE(dump, "DataInfo.DataObjectID = %u.", d.DataObjectID);
}
