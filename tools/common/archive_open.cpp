// Opening an archive: handle settings, reopen rounds, password and key
// files, encryption set-up and meta defaults.
#include "archive_open.h"

#include <openssl/crypto.h>

#include <cstring>

#include "../../redadediz/archive_io_redadediz.h"
#include "parse_args.h"
#include "tool_signals.h"

#pragma weak ar_io_redadediz_enable_page_copy

const char *default_archive_type = "";
// Read anew before each reopen in ar_open, so a change made while an open keeps retrying takes
// effect at the next pause.
uint32_t reopen_pause_ms = 100;

namespace {

constexpr size_t password_max = 512;     // a password file holds at most 511 bytes
constexpr int64_t load_file_max = 1048576;  // key files

// Directory flag: the storage keeps the library's punch-hole limits.
constexpr uint32_t dir_punch_limits = 0x400;

// A loaded secret text, wiped when dropped.
struct secret_text {
    // Owned by this object and released with vrx_free, the counterpart of the vrx_malloc in
    // load_file. It stays null when a load fails, because load_file sets its output only on
    // success.
    char *text = nullptr;
    size_t size = 0;
    secret_text() = default;
    // A copy would hold the same pointer, and the two destructors would wipe and free it twice.
    secret_text(const secret_text &) = delete;
    secret_text &operator=(const secret_text &) = delete;
    ~secret_text()
    {
        if (text) {
            // The wipe has to come before the free, since the memory is no longer ours afterwards.
            // The size leaves out the terminating zero.
            OPENSSL_cleanse(text, size);
            vrx_free(text);
        }
    }
    // Call it once per object: a second load would replace the pointer without wiping or freeing
    // the first text.
    int load(const char *path) { return load_file(&text, path, &size); }
};

// Reads until the end of the file or until len bytes; bytes read or a
// negative runtime code.  Pipes and terminals deliver a little at a time.
ssize_t read_fully(vrx_co_file *f, char *buf, size_t len)
{
    // Keeps asking for the rest at offset done. With len 512 and a pipe that delivers 200, 200 and
    // 50 bytes and then 0, the result is 450. A result below len therefore means the end of the
    // file, which read_password uses to tell a fitting password from one that is too long.
    size_t done = 0;
    while (done < len) {
        ssize_t n = vrx_co_file_read(f, buf + done, len - done, done);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool context_cancelled()
{
    return tool_signals_cancelled();
}

// One open round: a new handle with every setting, then the open itself.
int open_round(archive **handle, ar_io_dir *dir, const char *name, storage_options *r, ar_error *err)
{
    // The handle of the previous round is dropped first, so *handle must be null or a live archive
    // on entry. The new one is stored before the cancel check, so even a cancelled round leaves
    // the caller a handle to free.
    archive_free(*handle);
    archive *a = *handle = archive_create();
    if (context_cancelled())
        return AR_ECANCELED;
    const archive_common_options &c = common_options;
    if (c.read_rate > 0)
        archive_set_read_rate_limit(a, c.read_rate);
    // The sign picks the unit: a positive rate is passed as an absolute limit, while -25 becomes
    // 25 percent. Zero sets neither.
    if (c.write_rate > 0)
        archive_set_write_rate_limit(a, c.write_rate);
    else if (c.write_rate < 0)
        archive_set_write_rate_percent(a, -c.write_rate);
    if (c.split_size)
        archive_set_split_size(a, c.split_size);
    if (network_timeout_ms > 0)
        archive_io_set_reopen_timeout(a, static_cast<uint64_t>(network_timeout_ms));
    archive_set_autocommit(a, c.autocommit != 0);
    archive_set_autocommit_params(a, c.autocommit_size, c.autocommit_delay_ms, c.commit_fault_inj);
    archive_set_punch_hole_thresholds(a, c.punch_ratio, c.punch_threshold, c.punch_min);
    archive_set_nimbus_compact_ratio(a, c.nimbus_compact_ratio);
    archive_set_compact_thresholds(a, c.compact_ratio, c.compact_threshold);
    archive_set_open_params(a, r->open_rd_min, r->open_rd_max);
    // The function is a weak symbol, so its address is null when the program is linked without it.
    // Without this test the call would jump to null.
    if (is_redadediz_dir(r) && ar_io_redadediz_enable_page_copy)
        ar_io_redadediz_enable_page_copy(a);
    // The result is dropped on purpose of flow: whatever mkdir returns, the open below decides
    // whether the round succeeds.
    if (r->nimbus_emulate && r->open_mode == AR_MODE_APPEND && dir->mkdir)
        (void)dir->mkdir(dir, name, nullptr);
    if (c.no_punch_limits) {
        // The flag is cleared in the directory object, not in the handle, so it outlives this
        // round. A reopen over the same directory normally finds it already clear and takes the
        // other branch.
        if (dir->flags & dir_punch_limits) {
            dir->flags &= ~dir_punch_limits;
            vrx_log(1, "punch hole limits disabled");
        } else {
            vrx_log(2, "no punch hole limits");
        }
    }
    return archive_open_at(a, dir, name, r->open_mode | AR_MODE_FLAG_TOOL, r->open_at_volume, r->open_at_offset,
                           err);
}

// The open's failure line, with the detail of the error record when it has one.
void log_open_failure(int rc, const ar_error &err)
{
    if (err.code)
        vrx_log(0, "%s: unable to open archive file (err %d) (%s err %d %s)", tool_name(), rc,
                err.origin ? err.origin : "", err.code, err.text ? err.text : "");
    else
        vrx_log(0, "%s: unable to open archive file (err %d)", tool_name(), rc);
}

// 0 when the archive's file is there: a write-mode open would create it.
// Else fails as a read-only open of it does.
int archive_exists(ar_io_dir *dir, const char *name)
{
    ar_io_file *f = nullptr;
    ar_error err{};
    // A directory without an open_file method counts as a failure. Flags 0 ask for a plain
    // read-only open, so the probe creates nothing.
    int rc = dir->open_file ? dir->open_file(dir, name, 0, &f, &err) : -VRX_ENOTSUP;
    if (rc < 0) {
        rc = ar_vrx_error(rc);
        log_open_failure(rc, err);
    } else {
        // The opened file was needed only as proof, so it is closed at once, and any non-negative
        // result becomes 0 for callers that test for non-zero.
        rc = 0;
        f->close(f, nullptr);
    }
    ar_error_fini(&err);
    return rc;
}

// Declared early because after_open needs it. The definition follows read_password in a second
// unnamed namespace block, which is the same namespace within one source file.
int set_up_encryption(archive *a, encryption_options *o, ar_error *open_err);

// Everything after a successful open; a failure leaves the archive open.
// open_err gets what the open's failure line is to say.
int after_open(archive *a, storage_options *r, ar_error *open_err)
{
    const archive_common_options &c = common_options;
    // Runs before the other settings, and for read-only archives too, since reading encrypted data
    // also needs the key.
    if (int rc = set_up_encryption(a, &r->encryption, open_err))
        return rc;
    // A negative delay leaves the archive's own value alone, while 0 is a real setting and is
    // passed on. For the compression level below, 255 plays the part of "not given".
    if (c.reuse_delay_s >= 0)
        if (int rc = archive_set_reuse_delay(a, c.reuse_delay_s))
            return rc;
    if (c.compression != 255)
        if (int rc = archive_set_compr_lvl(a, c.compression))
            return rc;
    // What follows changes metadata or affects writing, so a read-only archive stops here. The
    // mode is asked of the open archive, not taken from the options.
    if (archive_get_mode(a) == AR_MODE_READONLY)
        return 0;
    const struct {
        int index;
        const char *value;
    } defaults[] = {{0, default_archive_type}, {1, c.archive_file}, {5, tool_name()}};
    // A default only fills a gap: a value already stored and not empty is kept, and a null default
    // is skipped.
    for (const auto &d : defaults) {
        const char *cur = archive_get_meta(a, d.index);
        if (d.value && (!cur || !*cur))
            if (int rc = archive_set_meta(a, d.index, d.value))
                return rc;
    }
    // The three hash parameters count only with dedup on, and a zero leaves the library's setting
    // as it is.
    if (c.dedup) {
        if (int rc = archive_set_dedup(a, 1))
            return rc;
        if (c.hash_width)
            if (int rc = archive_set_hash_window_width(a, c.hash_width))
                return rc;
        if (c.hash_step)
            if (int rc = archive_set_hash_window_step(a, c.hash_step))
                return rc;
        if (c.hash_bits)
            if (int rc = archive_set_hash_bits(a, c.hash_bits))
                return rc;
    }
    if (c.track_holes_size)
        if (int rc = archive_track_holes_size(a))
            return rc;
    return 0;
}

// A key that opened the data key, after which the archive's commit did not
// load, is no wrong key: the open's failure says what did not load, on the
// open's own failure line where there is one (open_err).
void log_key_failure(archive *a, int rc, const char *what, ar_error *open_err)
{
    ar_error *e = archive_get_io_error(a);
    // Both conditions are needed: the inconsistent code and a recorded I/O error. From ar_open the
    // record is moved into open_err, and ar_open prints it once at its end. From init_encryption
    // open_err is null, so the line is printed here.
    if (rc == AR_EINCONSISTENT && e && e->code) {
        if (open_err)
            ar_error_move(open_err, e);
        else
            log_open_failure(rc, *e);
    } else {
        vrx_log(0, "%s: %s (err %d)", tool_name(), what, rc);
    }
}

int use_existing_encryption(archive *a, const encryption_options *o, const char *user, ar_error *open_err)
{
    // With neither a password nor a private key this succeeds without loading a key, even if
    // keyfile_ext is set. The new-encryption path differs: there keyfile_ext alone is enough to go
    // on.
    if (!o->password && !o->keyfile)
        return 0;
    archive_encr_set_engine(a, get_openssl_engine());
    // The key file wins over the password login. The password is then passed along with the
    // private key, and the user name is not used.
    if (o->keyfile) {
        secret_text key;
        if (int rc = key.load(o->keyfile))
            return rc;
        if (int rc = archive_encr_use_priv_key(a, key.text, o->password)) {
            log_key_failure(a, rc, "invalid private key", open_err);
            return rc;
        }
    } else if (int rc = archive_encr_use_passwd(a, user, o->password, 1)) {
        log_key_failure(a, rc, "invalid password", open_err);
        return rc;
    }
    if (o->keyfile_ext) {
        secret_text pub;
        if (int rc = pub.load(o->keyfile_ext))
            return rc;
        if (int rc = archive_encr_use_pub_keys(a, pub.text)) {
            vrx_log(0, "%s: failed to set public keys (err %d)", tool_name(), rc);
            return rc;
        }
    }
    return 0;
}

int set_up_new_encryption(archive *a, const encryption_options *o, const char *user)
{
    if (!o->password && !o->keyfile && !o->keyfile_ext)
        return 0;
    // Zero slices means a still empty archive, which may be encrypted freely. One that already
    // holds slices needs the explicit upgrade option, and the refusal comes before any encryption
    // setting is touched.
    if (archive_get_slice_cnt(a) != 0 && !common_options.allow_upgrade) {
        vrx_log(0, "%s: encrypting non-empty archive is allowed only when --allow-upgrade is set, rc=%d", tool_name(),
                AR_EINVAL);
        return AR_EINVAL;
    }
    archive_encr_set_engine(a, get_openssl_engine());
    if (int rc = archive_encr_set_alg(a, o->algorithm)) {
        vrx_log(0, "%s: failed to set encryption algorithm (err %d)", tool_name(), rc);
        return rc;
    }
    if (int rc = archive_encr_set_passwd(a, user, o->password)) {
        vrx_log(0, "%s: failed to set password (err %d)", tool_name(), rc);
        return rc;
    }
    // Either entry may be null and is skipped. Both files are set as public keys of the archive,
    // but only keyfile_ext is also put to use in this session. The comparison is between pointers,
    // not path texts.
    for (const char *file : {o->keyfile, o->keyfile_ext}) {
        if (!file)
            continue;
        // Declared inside the loop so that each key text is wiped and freed before the next file
        // is loaded.
        secret_text keys;
        if (int rc = keys.load(file))
            return rc;
        int rc = archive_encr_set_pub_keys(a, keys.text);
        if (rc == 0 && file == o->keyfile_ext)
            rc = archive_encr_use_pub_keys(a, keys.text);
        if (rc) {
            vrx_log(0, "%s: failed to set public keys (err %d)", tool_name(), rc);
            return rc;
        }
    }
    return 0;
}

}  // namespace

archive *archive_create()
{
    // These settings must be in place before the archive is opened. open_round comes through here
    // in every round, so a change to common_options made before ar_open reaches each reopened
    // handle as well.
    const archive_common_options &c = common_options;
    archive *a = archive_alloc();
    archive_set_time_shift(a, c.time_shift_ms);
    archive_set_cold_storage(a, c.cold_storage_min, c.cold_storage_max);
    archive_set_allow_upgrade(a, c.allow_upgrade);
    archive_set_allow_write_mode_change(a, c.allow_write_mode_change);
    archive_io_set_direct(a, c.direct_io);
    archive_io_set_ignore_crc_errors(a, c.ignore_crc);
    archive_set_bottleneck_log_level(a, c.show_bottleneck ? 0 : 7);
    return a;
}

// On return *handle holds an archive whether or not the open worked, and the caller frees it.
// After a failure in after_open it has been closed but not freed.
int ar_open(archive **handle, ar_io_dir *dir, const char *name, storage_options *r)
{
    ar_error err{};
    int rc;
    // The library may ask for any number of reopens; only a cancel of the
    // calling coroutine ends them.  A short pause keeps a storage that
    // answers at once from being hammered.
    while ((rc = open_round(handle, dir, name, r, &err)) == AR_EREOPEN) {
        vrx_log(7, "%s: archive file %s asks for a reopen", tool_name(), name);
        // Releases this round's error details before the next round writes into the same record.
        ar_error_fini(&err);
        (void)vrx_co_io_wait_cancelable(reopen_pause_ms);  // a cancel ends the pause early
        if (context_cancelled()) {
            rc = AR_ECANCELED;
            break;
        }
    }
    if (rc == 0) {
        rc = after_open(*handle, r, &err);
        if (rc)
            archive_close(*handle, nullptr);
    }
    // The one place where the open's failure is printed, after either a failed round or a failed
    // after_open. Details moved into err by log_key_failure appear on this line.
    if (rc)
        log_open_failure(rc, err);
    ar_error_fini(&err);
    return rc;
}

void update_io_mode(bool read_only, storage_options *r)
{
    // -1 stands for "no mode chosen"; an explicit choice is kept. Rewrite mode is picked only for
    // local storage, and nimbus_emulate needs its own test because is_local_dir does not look at
    // it.
    if (r->open_mode != -1)
        return;
    if (read_only)
        r->open_mode = AR_MODE_READONLY;
    else if (is_local_dir(r) && !r->nimbus_emulate)
        r->open_mode = AR_MODE_REWRITE;
    else
        r->open_mode = AR_MODE_APPEND;
}

int read_password(encryption_options *o)
{
    if (!o->password_file)
        return 0;
    const char *path = o->password_file;
    vrx_co_file *f = nullptr;
    if (!std::strcmp(path, "-")) {
        f = open_stdin();
        if (!f)
            return AR_EREAD;
    } else if (int rc = vrx_co_file_open(path, 0, 0, &f)) {
        vrx_log(0, "%s: failed to open file \"%s\" (err %d)", tool_name(), path, rc);
        return ar_vrx_error(rc);
    }
    char buf[password_max];
    // The read asks for the full 512 bytes, so a full buffer means the text is too long. The check
    // precedes the stripping of line ends: 511 characters plus a newline make 512 and are refused.
    ssize_t n = read_fully(f, buf, sizeof buf);
    vrx_co_file_close(f);
    int rc = 0;
    if (n < 0) {
        vrx_log(0, "%s: failed to read file \"%s\" (err %d)", tool_name(), path, static_cast<int>(n));
        rc = ar_vrx_error(static_cast<int>(n));
    } else if (static_cast<size_t>(n) == sizeof buf) {
        vrx_log(0, "%s: password in file \"%s\" is too long", tool_name(), path);
        rc = AR_EINVAL;
    } else {
        size_t len = static_cast<size_t>(n);
        // Drops all trailing line ends, so "abc\r\n" goes from 5 bytes to 3. Spaces stay part of
        // the password. A file with nothing but line ends counts as empty.
        while (len && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
            len--;
        if (!len) {
            vrx_log(0, "%s: password in file \"%s\" is empty", tool_name(), path);
            rc = AR_EINVAL;
        } else {
            // The password from the file replaces one given earlier, which is released first.
            free_secret(o->password);
            o->password = vrx_strndup(buf, len);
            // Marks the file as consumed: a later call returns 0 at once and keeps the password.
            // This matters for standard input, which cannot be read a second time, and because
            // convert_to_append sets up encryption twice.
            o->password_file = nullptr;
            if (!o->password_user)
                o->password_user = vrx_strdup("");
        }
    }
    // No path returns between the read and this line, so the stack copy is wiped on success and on
    // failure alike.
    OPENSSL_cleanse(buf, sizeof buf);
    return rc;
}

namespace {

int set_up_encryption(archive *a, encryption_options *o, ar_error *open_err)
{
    // The password file has to be read first, since both branches below look at o->password. A
    // non-zero algorithm means the archive is already encrypted and must be unlocked; zero means
    // encryption may be set up anew.
    if (int rc = read_password(o))
        return rc;
    const char *user = o->password_user ? o->password_user : "";
    return archive_encr_get_alg(a) != 0 ? use_existing_encryption(a, o, user, open_err)
                                        : set_up_new_encryption(a, o, user);
}

}  // namespace

int init_encryption(archive *a, encryption_options *o)
{
    return set_up_encryption(a, o, nullptr);
}

int load_file(char **out, const char *path, size_t *size)
{
    vrx_co_file *f = nullptr;
    int rc = vrx_co_file_open(path, 0, 0, &f);
    int64_t fsize = rc ? 0 : vrx_co_file_getfsize(f);
    if (rc == 0 && fsize < 0)
        rc = static_cast<int>(fsize);
    // A file of exactly 1048576 bytes still loads; one byte more is refused before any memory is
    // taken.
    if (rc == 0 && fsize > load_file_max) {
        vrx_co_file_close(f);
        vrx_log(0, "%s: file \"%s\" is too big to be loaded in memory", tool_name(), path);
        return AR_EINVAL;
    }
    char *text = nullptr;
    ssize_t n = 0;
    if (rc == 0) {
        // One extra byte for the terminating zero. An empty file gives a valid empty string with
        // size 0.
        text = static_cast<char *>(vrx_malloc(static_cast<size_t>(fsize) + 1));
        n = read_fully(f, text, static_cast<size_t>(fsize));
        if (n < 0) {
            rc = static_cast<int>(n);
            // A failed read may already have put part of a secret in the buffer, so all of it is
            // wiped before the free.
            OPENSSL_cleanse(text, static_cast<size_t>(fsize));
            vrx_free(text);
        }
    }
    if (f)
        vrx_co_file_close(f);
    if (rc) {
        vrx_log(0, "%s: failed to load file \"%s\" (err %d)", tool_name(), path, rc);
        return rc;
    }
    // Terminated at the bytes really read, not at fsize, because the file may have shrunk since
    // its size was taken. If it grew, the extra bytes are ignored.
    text[n] = '\0';
    *out = text;
    if (size)
        *size = static_cast<size_t>(n);
    return 0;
}

int convert_to_append(ar_io_dir *dir, const char *name, storage_options *r)
{
    if (r->open_mode != -1 && r->open_mode != AR_MODE_REWRITE) {
        vrx_log(0, "unsupportded open mode %s", ar_mode_to_string(r->open_mode));
        return AR_EINVAL;
    }
    if (!is_local_dir(r)) {
        vrx_log(0, "convert to append is allowed on local archives only");
        return AR_EINVAL;
    }
    // A conversion converts: the rewrite-mode open below would create a
    // missing archive.
    if (int rc = archive_exists(dir, name))
        return rc;
    // archive_create copies this process-wide option into each new handle, so it must stay raised
    // through all reopen rounds of ar_open. It is put back right after, before any error is
    // handled, so later opens see the user's choice.
    bool saved = common_options.allow_write_mode_change;
    common_options.allow_write_mode_change = true;
    archive *a = nullptr;
    int rc = ar_open(&a, dir, name, r);
    common_options.allow_write_mode_change = saved;
    if (rc == 0 && (rc = init_encryption(a, &r->encryption)) != 0) {
        archive_close(a, nullptr);
    } else if (rc == 0) {
        rc = archive_to_append_mode(a);
        // The archive is closed even if the conversion failed. A close error is reported only when
        // the conversion itself succeeded, so the first failure is the one returned.
        int crc = archive_close(a, nullptr);
        if (rc == 0)
            rc = crc;
    }
    // Closing does not release the handle, so success and failure both end here, including an
    // ar_open that failed.
    archive_free(a);
    return rc;
}
