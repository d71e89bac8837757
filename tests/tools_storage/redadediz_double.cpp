/*
 * Defines the backend's open function with C linkage, so callers linked with it land here. Each
 * call bumps a counter and overwrites the rest of one global record, which tests zero between
 * cases.
 */
#include "redadediz_double.hpp"

#include "io_null.h"
#include "redadediz_options.h"

RedadedizCall g_redadediz;

namespace {

std::string text(const char *s)
{
    // Keeps a null option apart from an empty one.
    return s ? s : "(null)";
}

}  // namespace

extern "C" int ar_io_open_redadediz_dir(const ar_io_redadediz_options *o, const char *path, ar_io_dir **out)
{
    RedadedizCall &c = g_redadediz;
    c.calls++;
    c.host = text(o->host);
    c.user = text(o->user);
    c.password = text(o->password);
    c.store = text(o->store);
    c.product_version = text(o->product_version);
    c.session_log_id = text(o->session_log_id);
    c.log_file = text(o->log_file);
    c.path = text(path);
    c.inactivity_timeout_ms = o->inactivity_timeout_ms;
    c.immutability_s = o->immutability_s;
    c.log_max_size = o->log_max_size;
    c.log_rotations = o->log_rotations;
    c.log_level_preset = o->log_level_preset;
    return ar_io_dir_null(out);
}
