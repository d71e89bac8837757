// The backend session every directory and file of one opened RedadEdiz store
// shares: private copies of the connection settings, the command session
// opened on first use, and the helpers that build the Lodestar records of a
// session open and map Lodestar failures to runtime codes.
#ifndef ARCHIVE_IO_REDADEDIZ_SESSION_H
#define ARCHIVE_IO_REDADEDIZ_SESSION_H

#include <cstdint>

#include "ar_io.h"
#include "mod_command/CommandSession.h"
#include "redadediz_options.h"

inline constexpr uint16_t REDADEDIZ_COMMAND_PORT = 9387;
inline constexpr uint16_t REDADEDIZ_DATA_PORT = 9388;

struct redadediz_session {
    uint32_t refcount;
    char *server;
    char *user;
    char *password;
    char *store;
    char *product_version;
    int32_t inactivity_timeout_ms;  // 0 or less: idle files keep their data session
    char *log_id;
    char *log_file;
    uint64_t log_max_size;
    uint32_t log_max_rotations;
    uint32_t log_level_preset;
    vrx_co_mutex lock;  // held by every command job of the session
    CommandSessionHandle cmd_session;  // empty until a command job needs it
};

// A session with no reference and no server contact; the record is read
// during the call only.
redadediz_session *redadediz_session_new(const ar_io_redadediz_options *opts);
void redadediz_session_get(redadediz_session *s);
// Drops one reference; the last one closes the command session and frees
// the session, its password wiped.
void redadediz_session_put(redadediz_session *s);

// Maps a Lodestar status to a runtime code, logs it and fills err when it is
// given and still empty (with the Lodestar code itself).  0 stays 0.
int redadediz_err(const char *op, const char *tag, const char *subject, int rc, ar_error *err);

// -125 (cancelled) becomes -19, -110 (timed out) -13; others pass.
int redadediz_wait_result(int rc);

// Records of a session open, from the session; 0 or -30 for a text longer
// than its field (logged by field name).  The credentials hold the password:
// callers wipe them once the open returns.
int init_log_descriptor(const redadediz_session *s, SessionLogDescriptorType *out);
int init_server_address(const redadediz_session *s, uint16_t port, AddressPortType *out);
int init_credentials(const redadediz_session *s, CredentialsType *out);
int init_store_key(const redadediz_session *s, KeyType *out);

// Worker thread, under lock, with cmd_session empty: opens it.  0 or a code.
int open_cmd_session(redadediz_session *s, ar_error *err);

// Runs one Lodestar command operation under the retry rule: a command
// session the server dropped (-1404) is closed and reopened once.  Returns
// 0 with the operation's last result in *rc, or the runtime code of a failed
// session open.  Worker thread, under lock.
template <typename Op>
int run_command(redadediz_session *s, ar_error *err, int *rc, Op &&op);

// The server's properties traced once per process (level above 3 only).
void trace_server_properties(const ServerPropertiesType *p);
void trace_object_properties(const char *tag, const ObjectType *o);
// The store record of a data-session open (level above 3 only).
void trace_store_properties(const ObjectStoreType *s);
// Process-wide trace word: 0 nothing traced, 1 the server's properties,
// 2 also a store's.  A claim moves it from `from` to `to` and is true for
// the one caller that did.
uint32_t properties_traced();
bool properties_trace_claim(uint32_t from, uint32_t to);

// ---- template body ----
void redadediz_drop_cmd_session(redadediz_session *s);

template <typename Op>
int run_command(redadediz_session *s, ar_error *err, int *rc, Op &&op)
{
    for (int calls = 1;; calls++) {
        if (!s->cmd_session) {
            if (int r = open_cmd_session(s, err))
                return r;
        }
        *rc = op();
        if (*rc != OSCLT_ERR_SERVER_OFFLINE || calls == 2)
            return 0;
        redadediz_drop_cmd_session(s);
        vrx_log(2, "io: closed expired command session, will reopen");
    }
}

#endif
