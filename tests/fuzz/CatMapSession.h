// A command session as far as the catalog-map calls see one: the handle, the
// session context and its catalog-map context. The retrieve and generate
// calls make no requests, so the fuzz target and its seed generator run them
// without a server.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "UnframerTable.h"
#include "mod_catmap/CatMap.h"
#include "mod_command/CommandSessionPrivate.h"

namespace lodestar_fuzz {

struct CatMapSession {
  ClientCmdSessionContextType context{};
  SessionOpaqueHandle opaque{};
  CommandSessionHandle handle = &opaque;

  explicit CatMapSession(bool loud) {
    context.LogContext = *fuzzLogContext(loud);
    if (osCltCatMap_InitCatMap(&context.LogContext, &context.pCatMapContext) != 0) {
      std::fprintf(stderr, "catalog map fuzz: no catalog-map context\n");
      std::abort();
    }
    opaque.SessionType = 1;
    opaque.pSessionContext = &context;
  }
  ~CatMapSession() { osCltCatMap_FreeCatMap(&context.pCatMapContext); }
  CatMapSession(const CatMapSession&) = delete;
  CatMapSession& operator=(const CatMapSession&) = delete;
};

}  // namespace lodestar_fuzz
