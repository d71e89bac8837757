// The catalog-map record dumps write their lines in order.
#include <gtest/gtest.h>

#include "mod_lib/ClientDebugCatMap.h"
#include "support/lodestar/DumpTestSupport.h"

namespace {

using Lines = std::vector<std::string>;

TEST(CatMapDumps, LinesInOrder) {
  // Threshold 0 lets the level 1 passed to the dumps below through.
  DumpLog log(0);
  FilePathType path{};
  setText(path, "a/b");
  rDbgPrv_CatMap_LogFilePathType(DUMP_ARGS(log, 1), &path);
  EXPECT_EQ((Lines{entry("rDbgPrv_CatMap_LogFilePathType"), "pFilePath.String = a/b, pFilePath.StringSize = 3"}),
            log.texts());

  FileInfoType info{};
  // Copies two characters without a terminator; the zeroed record supplies the end of the text, so
  // the dump prints exactly n1.
  std::memcpy(info.FileNodeId, "n1", 2);
  std::memcpy(info.ParentNodeId, "n0", 2);
  setText(info.LeafName, "leaf");
  StatInfoMetaType& s = info.StatInfoMeta;
  setText(s.FSIdentifier, "fs");
  // Nearly every field gets its own number, so a dump that prints the wrong member under a label
  // fails on that line.
  s.Device = 1, s.Inode = 2, s.NumLinks = 3, s.Mode = 4, s.Uid = 5, s.Gid = 6, s.RDevice = 7, s.Size = 8;
  s.BlockSize = 9, s.NumBlocks = 10, s.ATime = 11, s.CTime = 12, s.MTime = 13;
  // Negative values prove that these fields are printed as signed; an unsigned format would turn
  // -14 into a huge number.
  s.CreationTime = -14, s.LastAccessTime = -15, s.LastWriteTime = -16, s.ChangeTime = -17;
  s.FileAttributes = 18, s.AllocationSize = -19, s.EndOfFile = 20, s.NumberOfLinks = 21, s.DeletePending = true;
  s.Blob.BufferSize = 22;
  rDbgPrv_CatMap_LogFileInfoType(DUMP_ARGS(log, 1), &info);
  // The list holds only this dump's lines, so texts() must hand over what has been logged and
  // start afresh. The stat part writes an entry line of its own in the middle, and MTime (13) is
  // printed before CTime (12), unlike the order of assignment above.
  EXPECT_EQ((Lines{entry("rDbgPrv_CatMap_LogFileInfoType"), "FileInfo.FileNodeId = n1.",
                   "FileInfo.ParentNodeId = n0.", "FileInfo.LeafName = leaf.",
                   entry("rDbgPrv_CatMap_LogStatInfoMetaType"), "StatInfoMeta.Version = 0.",
                   "StatInfoMetaFSIdentifier = fs (2).", "StatInfoMeta.Device = 1.", "StatInfoMeta.Inode = 2.",
                   "StatInfoMeta.NumLinks = 3.", "StatInfoMeta.Mode = 4.", "StatInfoMeta.Uid = 5.",
                   "StatInfoMeta.Gid = 6.", "StatInfoMeta.RDevice = 7.", "StatInfoMeta.Size = 8.",
                   "StatInfoMeta.BlockSize = 9.", "StatInfoMeta.NumBlocks = 10.", "StatInfoMeta.ATime = 11.",
                   "StatInfoMeta.MTime = 13.", "StatInfoMeta.CTime = 12.", "StatInfoMeta.CreationTime = -14.",
                   "StatInfoMeta.LastAccessTime = -15.", "StatInfoMeta.LastWriteTime = -16.",
                   "StatInfoMeta.ChangeTime = -17.", "StatInfoMeta.FileAttributes = 18.",
                   "StatInfoMeta.AllocationSize = -19.", "StatInfoMeta.EndOfFile = 20.",
                   "StatInfoMeta.NumberOfLinks = 21.", "StatInfoMeta.DeletePending = Yes.",
                   "StatInfoMeta.Blob.BufferSize = 22."}),
            log.texts());

  CatalogObjectInfoType catalog{};
  catalog.Version = 0;
  setText(catalog.Key, "backup");
  // 1 shifted by 40 is 1099511627776, which needs more than 32 bits; a count cut to 32 bits would
  // print as 0.
  catalog.DataObjectCount = 3, catalog.ExtentRecordVersion = 0, catalog.ExtentRecordCount = 1ull << 40;
  catalog.LogicalObjectSize = 99;
  rDbgPrv_CatMap_LogCatalogObjectInfoType(DUMP_ARGS(log, 1), &catalog);
  EXPECT_EQ((Lines{entry("rDbgPrv_CatMap_LogCatalogObjectInfoType"), "CatalogInfo.Version = 0.",
                   "CatalogInfo.Key = backup.", "CatalogInfo.DataObjectCount = 3.",
                   "CatalogInfo.ExtentRecordVersion = 0.", "CatalogInfo.ExtentRecordCount = 1099511627776.",
                   "CatalogInfo.LogicalObjectSize = 99."}),
            log.texts());

  // Version is never set, so the expected 0 comes from the value-initialisation.
  DataObjectInfoType data{};
  setText(data.CatalogObjectKey, "backup");
  setText(data.DataKey, "backup.data1");
  data.DataObjectID = 1;
  rDbgPrv_CatMap_LogDataObjectInfoType(DUMP_ARGS(log, 1), &data);
  EXPECT_EQ((Lines{entry("rDbgPrv_CatMap_LogDataObjectInfoType"), "DataInfo.Version = 0.", "DataInfo.CatalogKey = backup.",
                   "DataInfo.DataKey = backup.data1.", "DataInfo.DataObjectID = 1."}),
            log.texts());
}

TEST(CatMapDumps, NullRecordsAndRefusedLevels) {
  DumpLog log(0);
  rDbgPrv_CatMap_LogFileInfoType(DUMP_ARGS(log, 1), nullptr);
  rDbgPrv_CatMap_LogDataObjectInfoType(DUMP_ARGS(log, 1), nullptr);
  const Lines lines = log.texts();
  // Each of the two calls writes an entry line and then a NULL line, which puts the messages at
  // indexes 1 and 3. The assertion stops the test before a shorter list is indexed.
  ASSERT_EQ(4u, lines.size());
  // A find result of 0 means that the line begins with this text; whatever follows is left
  // unchecked.
  EXPECT_EQ(0u, lines[1].find("pFileInfo is passed as NULL in function "));
  EXPECT_EQ(0u, lines[3].find("pDataInfo is passed as NULL in function "));
  DumpLog quiet(OSCLT_LOG_LEVEL_ERROR);
  FilePathType path{};
  // Level 1 lies below this threshold, so even the entry line must be missing.
  rDbgPrv_CatMap_LogFilePathType(DUMP_ARGS(quiet, 1), &path);
  EXPECT_TRUE(quiet.texts().empty());
}

}  // namespace
