// Records whose framing and unframing walk the same fields: one fields
// function, templated on the RecordWriter or RecordReader it is given (with a
// const record when writing), defines both directions.
#pragma once

#include "mod_transport/ClientRecordCodec.h"

// FIELDS(io, protocolVersion, record) writes or reads the fields in wire order.
#define OSCLTTRN_SYMMETRIC_CODECS(NAME, TYPE, FIELDS)    \
  OSCLTTRN_FRAME_FUNCTION(NAME, TYPE) {                  \
    OSCLTTRN_BEGIN_FRAME(out);                           \
    OSCLTTRN_TRY(FIELDS(out, protocolVersion, *record)); \
    return out.finish(recordSize, cursor);               \
  }                                                      \
  OSCLTTRN_UNFRAME_FUNCTION(NAME, TYPE) {                \
    OSCLTTRN_BEGIN_UNFRAME(in);                          \
    OSCLTTRN_TRY(FIELDS(in, protocolVersion, *record));  \
    return in.finish(recordSize, cursor);                \
  }
