/* libquillon.so.1: umbrella header of the archive library. */
#ifndef QUILLON_H
#define QUILLON_H

#include "ar_io.h"

/* The archive model (archives, slices, items, streams) when present. */
#if defined(__has_include)
#if __has_include("ar_archive.h")
#include "ar_archive.h"
#include "ar_names.h"
#include "ar_container.h"
#include "ar_dumps.h"
#include "ar_notary.h"
#include "ar_snapshot.h"
#include "ar_checks.h"
#endif
#endif

#endif /* QUILLON_H */
