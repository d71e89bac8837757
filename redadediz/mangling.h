// Storage paths of the RedadEdiz backend as object keys and back.
//
// A store is a flat set of objects named by keys of at most 255 characters
// from a restricted set; a directory is the key prefix its paths share.  The
// mapping names every object the backend ever created, so it must stay
// exactly as it is: "/" becomes "|", characters outside the key alphabet go
// into "+" runs of their UTF-16 units written as base64 sextets.
#ifndef REDADEDIZ_MANGLING_H
#define REDADEDIZ_MANGLING_H

#include <cstddef>
#include <cstdint>

#include "mod_lib/ClientTypes.h"

// Longest key text: the KeyType field less its terminator.
inline constexpr size_t REDADEDIZ_KEY_MAX = OSCLT_STRING_CAPACITY - 1;
// Bytes a decoded name may need: 255 key characters decode to at most 285
// bytes (one run of 254 sextets, 95 three-byte characters), plus the NUL.
inline constexpr size_t REDADEDIZ_NAME_BUF = 286;

// Encodes path (which must start with "/") into key.  dir asks for the key
// prefix of a directory: it then ends with "|" unless empty.  0, or -30
// (logged) when the path holds a control character or "\", is not valid
// UTF-8, is empty without dir, or needs more than 255 key characters.  tag
// prefixes the log lines.
int mangle_path(const char *tag, KeyType *key, const char *path, bool dir);

// As mangle_path without dir, for a path that is about to name a new or
// written object: also -30 (logged) when the key does not decode back to
// the same path, so two paths never share one object (an encoded character
// followed by "-" loses that "-" when decoded).
int mangle_path_exact(const char *tag, KeyType *key, const char *path);

// Writes the path text of a key (or of a key's tail) into name, NUL
// terminated; name holds REDADEDIZ_NAME_BUF bytes.  At most 255 key
// characters are read.  Never fails: bytes outside the alphabet end runs.
void demangle_path(const char *tag, char *name, const char *key);

// Writes one character of the Basic Multilingual Plane as UTF-8 (1 to 3
// bytes) and returns the position after it.
char *encode_utf8(char *out, uint16_t unit);

#endif
