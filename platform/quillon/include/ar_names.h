/*
 * libquillon.so.1: texts of the archive library's enumerations and values
 * that the tools read from their command lines.
 */
#ifndef QUILLON_AR_NAMES_H
#define QUILLON_AR_NAMES_H

#include <stddef.h>
#include <stdint.h>

#include "ar_archive.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "append", "rewrite", "readonly" -> AR_MODE_*; -1 for any other text. */
int ar_mode_from_string(const char *text);
/* Text of an open mode (AR_MODE_FLAG_TOOL ignored); "unknown" for others,
 * "default" for -1 (no mode chosen). Never NULL. */
const char *ar_mode_to_string(int mode);
/* "full" 1, "inc" 2, "diff" 3 (AR_SLICE_*); 0 for any other text. */
uint8_t ar_slice_type_from_str(const char *text);
/* Text of a slice type; NULL for unknown codes. */
const char *ar_slice_type_to_str(uint8_t type);
/* Canonical 8-4-4-4-12 hex form (either case) into out: 0, or AR_EINVAL. */
int ar_uuid_from_str(const char *text, uint8_t out[16]);
/* Lower-case canonical form into buf (37 bytes with the terminator). */
void ar_uuid_to_str(const uint8_t uuid[16], char buf[37]);

/* Text of a slice type for listings: "full", "inc", "diff", else "unknown". */
const char *slice_type2str(uint8_t type);
/* Text of a slice's feature bits: "" for none, else the set bits as
 * "0x..." joined by ","; allocated, free with vrx_free. */
char *slice_features2str(uint32_t features);
/* UTC "YYYY-MM-DD HH:MM:SS" of a time in milliseconds into buf (at most
 * size - 1 characters, always terminated); returns buf. */
char *ar_ms_to_datetime(char *buf, size_t size, uint64_t ms);
/* The bytes as the inside of a JSON string: '"', '\\' and control
 * characters escaped, valid UTF-8 sequences kept, any other byte as
 * \u00XX so the text stays valid JSON; allocated, free with vrx_free. */
char *archive_json_escape_string(const char *text, size_t len);

/* Crypto engine handed to archive_encr_set_engine: NULL selects OpenSSL's
 * default provider, the only one this library uses. */
void *get_openssl_engine(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_AR_NAMES_H */
