// Dumps of the catalog-map records.
#pragma once

#include "mod_lib/CatMapTypes.h"
#include "mod_lib/ClientDebugConventions.h"

void rDbgPrv_CatMap_LogFilePathType(RDBGPRV_DUMP_ARGS, const FilePathType* pFilePath);
void rDbgPrv_CatMap_LogFileInfoType(RDBGPRV_DUMP_ARGS, const FileInfoType* pFileInfo);
// The file information dump calls this for its embedded record and is defined ahead of it, so the
// declaration has to be visible before that definition.
void rDbgPrv_CatMap_LogStatInfoMetaType(RDBGPRV_DUMP_ARGS, const StatInfoMetaType* pStatInfoMeta);
void rDbgPrv_CatMap_LogCatalogObjectInfoType(RDBGPRV_DUMP_ARGS, const CatalogObjectInfoType* pCatalogInfo);
void rDbgPrv_CatMap_LogDataObjectInfoType(RDBGPRV_DUMP_ARGS, const DataObjectInfoType* pDataInfo);
