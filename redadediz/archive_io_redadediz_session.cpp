// Backend session: settings copied from the tools' record, the command
// session opened lazily on a worker thread, and the error mapping.
#include "archive_io_redadediz_session.h"

#include <string.h>

#include <string_view>

#include "error_record.h"
#include "mod_lib/SessionLog.h"

namespace {

// Keeps the connection settings as private copies and turns them into the records that a session
// open takes. A session starts without references or server contact; run_command calls
// open_cmd_session when the handle is empty, and the last put closes the handle and frees the
// copies. Each text is checked against its field's capacity before it is copied, and an overlong
// one fails the open before the server is contacted. Server statuses pass through one mapping that
// logs them, fills the error record and yields the runtime code.
constexpr char kVendor[] = "Corvane";

char *copy_text(const char *text)
{
    return vrx_strdup(text);
}

// Frees a private copy of a secret after overwriting it.
void free_secret(char *text)
{
    if (!text)
        return;
    // A plain memset just before the free could be dropped by the compiler as a dead store;
    // explicit_bzero may not be.
    explicit_bzero(text, strlen(text));
    vrx_free(text);
}

// Writes the value itself to the log, which is why init_credentials does not send the password
// through set_checked.
void log_too_long(const char *field, const char *value, size_t max)
{
    vrx_log(0, "io: RedadEdiz %s \"%s\" is too long, maximum length is %zu\n", field, value, max);
}

// Copies text into a counted field of the given capacity (the last byte
// stays 0); false when it does not fit.
template <typename Counted>
bool set_counted(Counted &field, std::string_view text)
{
    // One byte is kept for the terminator: a 16-byte field takes 15 characters and refuses 16. A
    // refused text leaves the field as it was.
    if (text.size() >= sizeof field.String)
        return false;
    memset(field.String, 0, sizeof field.String);
    memcpy(field.String, text.data(), text.size());
    field.StringSize = static_cast<uint32_t>(text.size());
    return true;
}

template <typename Counted>
int set_checked(Counted &field, const char *name, const char *value)
{
    if (set_counted(field, value))
        return 0;
    log_too_long(name, value, sizeof field.String - 1);
    return -VRX_EINVAL;
}

int close_cmd_session_job(void *arg)
{
    auto *s = static_cast<redadediz_session *>(arg);
    int rc = osCltCmd_CloseCommandSession(&s->cmd_session);
    // The handle is emptied whatever the close returned, and a failure is only logged, as no error
    // record is passed.
    s->cmd_session = nullptr;
    int mapped = redadediz_err("osCltCmd_CloseCommandSession", "io", s->server, rc, nullptr);
    vrx_log(2, "io: closed command session");
    return mapped;
}

}  // namespace

redadediz_session *redadediz_session_new(const ar_io_redadediz_options *o)
{
    // Zeroed memory gives the starting state: refcount 0, an empty command session and a lock of
    // zero bytes. The first redadediz_session_get brings the count to 1.
    auto *s = static_cast<redadediz_session *>(vrx_zmalloc(sizeof(redadediz_session)));
    s->server = copy_text(o->host);
    s->user = copy_text(o->user);
    s->password = copy_text(o->password);
    s->store = copy_text(o->store);
    s->product_version = copy_text(o->product_version);
    s->inactivity_timeout_ms = static_cast<int32_t>(o->inactivity_timeout_ms);
    s->log_id = copy_text(o->session_log_id);
    s->log_file = copy_text(o->log_file);
    s->log_max_size = o->log_max_size;
    s->log_max_rotations = o->log_rotations;
    s->log_level_preset = o->log_level_preset;
    return s;
}

void redadediz_session_get(redadediz_session *s)
{
    s->refcount++;
}

void redadediz_session_put(redadediz_session *s)
{
    VRX_BUG_ON(s->refcount == 0);
    // With two references the first put goes from 2 to 1 and returns; the second reaches 0 and
    // tears the session down.
    if (--s->refcount > 0)
        return;
    // Nobody can hold the lock once the last reference goes.
    VRX_BUG_ON(vrx_co_mutex_trylock(&s->lock) != 0);
    vrx_co_mutex_unlock(&s->lock);
    // The close has to finish before the frees below, because the job still reads the session and
    // its server name.
    if (s->cmd_session)
        vrx_co_filejob(__vrx_thread_tls->pool, close_cmd_session_job, s);
    vrx_free(s->server);
    vrx_free(s->user);
    free_secret(s->password);
    vrx_free(s->store);
    vrx_free(s->product_version);
    vrx_free(s->log_id);
    vrx_free(s->log_file);
    vrx_free(s);
}

int redadediz_err(const char *op, const char *tag, const char *subject, int rc, ar_error *err)
{
    if (rc == 0)
        return 0;
    int mapped;
    // Codes without a case of their own become -VRX_EFAILED, so a caller that needs the exact
    // status must take it from the error record.
    switch (rc) {
    case OSCLT_ERR_OBJECT_LOCK_FAILED: mapped = -VRX_ELOCK; break;
    case OSCLT_ERR_OBJECT_KEY_NOT_FOUND: mapped = -VRX_ENOTFOUND; break;
    case OSCLT_ERR_OBJECT_READ_ONLY: mapped = -VRX_EROFS; break;
    case OSCLT_ERR_MAXIMUM_SESSIONS:
    case OSCLT_ERR_MAXIMUM_LOCKS: mapped = -VRX_ELIMIT; break;
    default: mapped = -VRX_EFAILED; break;
    }
    const char *name = osClt_ErrorNumToString(rc);
    // A missing key is logged at level 2, any other failure at level 0.
    vrx_log(rc == OSCLT_ERR_OBJECT_KEY_NOT_FOUND ? 2 : 0, "%s: %s(\"%s\"): error %d (%s)", tag, op, subject, rc, name);
    // The record keeps the Lodestar code: the runtime code is the result.
    error_record_fill(err, rc, AR_ERROR_KIND_BACKEND, op, subject ? subject : "", "%s", name);
    return mapped;
}

int redadediz_wait_result(int rc)
{
    if (rc == -VRX_PRIM_CANCELED)
        return -VRX_ECANCELED;
    if (rc == -VRX_PRIM_TIMEDOUT)
        return -VRX_EACCESS;
    return rc;
}

int init_log_descriptor(const redadediz_session *s, SessionLogDescriptorType *out)
{
    *out = SessionLogDescriptorType{};
    if (int r = set_checked(out->SessionLogId, "log_descriptor->SessionLogId.String", s->log_id))
        return r;
    if (int r = set_checked(out->LogFile, "log_descriptor->LogFile.String", s->log_file))
        return r;
    out->MaxLogFileSize = s->log_max_size;
    out->MaxLogRotations = static_cast<uint16_t>(s->log_max_rotations);
    osClt_SessionLogLevel(&out->SessionLogLevel, s->log_level_preset);
    return 0;
}

int init_server_address(const redadediz_session *s, uint16_t port, AddressPortType *out)
{
    *out = AddressPortType{};
    if (int r = set_checked(out->Address, "server_addr.Address.String", s->server))
        return r;
    out->PortNumber = port;
    return 0;
}

int init_credentials(const redadediz_session *s, CredentialsType *out)
{
    *out = CredentialsType{};
    set_counted(out->VendorString, kVendor);
    if (int r = set_checked(out->IdentifierString, "credentials->IdentifierString", s->user))
        return r;
    // The password is named by its length only, never shown.
    if (!set_counted(out->PasswordString, s->password)) {
        vrx_log(0, "io: RedadEdiz credentials->PasswordString of %zu characters is too long, maximum length is %zu",
                strlen(s->password), sizeof out->PasswordString.String - 1);
        return -VRX_EINVAL;
    }
    if (int r = set_checked(out->ProductVersionString, "credentials->ProductVersionString", s->product_version)) {
        // The password is already in the record here, and open_cmd_session returns on this error
        // without wiping it, so it is wiped on the spot.
        explicit_bzero(out, sizeof *out);
        return r;
    }
    return 0;
}

int init_store_key(const redadediz_session *s, KeyType *out)
{
    *out = KeyType{};
    return set_checked(*out, "store_key.String", s->store);
}

int open_cmd_session(redadediz_session *s, ar_error *err)
{
    SessionLogDescriptorType descriptor;
    AddressPortType address;
    CredentialsType credentials;
    if (int r = init_log_descriptor(s, &descriptor))
        return r;
    if (int r = init_server_address(s, REDADEDIZ_COMMAND_PORT, &address))
        return r;
    // Built last, so a failure in the two records above returns before the password has been
    // copied to the stack.
    if (int r = init_credentials(s, &credentials))
        return r;
    SessionOptionsType options{};
    int rc = osCltCmd_OpenCommandSession(&descriptor, &options, &address, &credentials, &s->cmd_session);
    // Wiped before the status is tested, so that the success and failure paths are both covered.
    explicit_bzero(&credentials, sizeof credentials);
    if (rc != 0) {
        // run_command decides by the handle whether to open, so a failed open must leave it empty.
        s->cmd_session = nullptr;
        return redadediz_err("osCltCmd_OpenCommandSession", "io", s->server, rc, err);
    }
    vrx_log(2, "io: opened command session");
    // The word is read first to spare later sessions the request. Two sessions may both get this
    // far, but the claim lets one of them trace. A failed request is logged and the open still
    // succeeds.
    if (__vrx_log_level > 3 && properties_traced() == 0) {
        ServerPropertiesType properties{};
        rc = osCltCmd_GetServerProperties(&s->cmd_session, &properties);
        if (rc != 0)
            redadediz_err("osCltCmd_GetServerProperties", "io", s->server, rc, nullptr);
        else if (properties_trace_claim(0, 1))
            trace_server_properties(&properties);
    }
    return 0;
}

void redadediz_drop_cmd_session(redadediz_session *s)
{
    // The close status is ignored: run_command calls this after the server has reported the
    // session offline, and what it needs is the empty handle that triggers a reopen.
    osCltCmd_CloseCommandSession(&s->cmd_session);
    s->cmd_session = nullptr;
}
