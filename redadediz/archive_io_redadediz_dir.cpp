// RedadEdiz directories: key prefixes of the store, listed, statted and
// emptied through the session's command session.
#include "archive_io_redadediz_dir.h"

#include <string.h>
#include <time.h>

#include <limits>
#include <string_view>

#include "archive_io_redadediz_file.h"
#include "archive_io_redadediz_loop.h"
#include "mangling.h"

namespace {

// Maps directory operations onto object keys: a path is mangled into a key or key prefix, and a
// job on the owner's worker pool issues the client commands. The directory slots bundle their
// arguments in a frame and go through run_dir_job, which serializes the jobs of one session by its
// lock. A listing keeps its batch and server handle between calls, so find_first must come before
// find_next, and find_close releases the state. Directories have no object of their own, which is
// why opening one or removing one non-recursively needs no command. The jobs and helpers at the
// end also serve file creation and the decoding of object status.
constexpr uint32_t kListBatch = 100;
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint32_t kModeRegular = 0x8000;

// State of one listing, owned by the caller from find_first to find_close.
struct redadediz_listing {
    ar_io_dirent entry;  // handed to the caller: must stay first
    KeyType prefix;
    ObjectType objects[kListBatch];
    CompoundListHandleType list_handle;
    // Set by the server's last answer: true means that list_handle can fetch a further batch.
    bool more;
    uint32_t count;
    // Index of the next unread record; records before it have been returned or skipped.
    uint32_t cursor;
    // The longest key decodes to 285 bytes.
    char name[REDADEDIZ_NAME_BUF];
};

// Valid only for an entry that find_first handed out, because the cast relies on the entry being
// the listing's first member.
redadediz_listing *to_listing(ar_io_dirent *e)
{
    return reinterpret_cast<redadediz_listing *>(e);
}

// The upper bound also protects the fixed-size key copy in rmdir_recursive_job. A key equal to the
// prefix passes here, whereas dirent_update skips it, so a recursive removal deletes that object
// too.
bool key_has_prefix(const KeyType &key, const KeyType &prefix)
{
    return key.StringSize <= REDADEDIZ_KEY_MAX && key.StringSize >= prefix.StringSize &&
           memcmp(key.String, prefix.String, prefix.StringSize) == 0;
}

// Takes the session's lock, runs the job on the directory owner's pool and
// releases the lock; waits that end early give -19 or -13.
int run_dir_job(ar_io_dir *d, int (*job)(void *), void *frame)
{
    // Declared first, so it is destroyed last: the lock is taken, held and released while the
    // coroutine is at home on its owner's loop.
    on_owner_loop home;
    redadediz_session *s = dir_session(d);
    int rc = vrx_co_mutex_lock_cancelable(&s->lock);
    if (rc == 0) {
        // The lock stays held for the whole job, so a long recursive removal keeps other commands
        // of the same session waiting.
        rc = vrx_co_filejob_cancelable(d->owner->pool, job, frame);
        vrx_co_mutex_unlock(&s->lock);
    }
    return redadediz_wait_result(rc);
}

// Reports on two channels: the return value is non-zero when the command session itself fails,
// while rc carries the client's result for the listing. Callers have to check both before they use
// count or objects. Passing the same handle again continues a listing.
int list_batch(redadediz_session *s, const KeyType &store, const KeyType &prefix, bool exact, uint32_t size,
               ObjectType *objects, CompoundListHandleType *handle, bool *more, uint32_t *count, ar_error *err, int *rc)
{
    ObjectListFilterType filter{};
    filter.KeyFilter.ExactMatch = exact ? 1 : 0;
    filter.KeyFilter.Key = prefix;
    return run_command(s, err, rc, [&] {
        BufferType meta{};
        return osCltCmd_ListObjects(&s->cmd_session, &store, &filter, 0, 0, size, objects, nullptr, &meta, handle,
                                    more, count);
    });
}

// Moves the listing to its next qualifying record of the current batch: 1
// with the entry filled, 0 when the batch is used up.
int dirent_update(redadediz_listing *l)
{
    while (l->cursor < l->count) {
        ObjectType &o = l->objects[l->cursor++];
        // The first test leaves room for the terminator written below. The second drops the key
        // that equals the prefix, which would give an empty name: with a 4-byte prefix, a 4-byte
        // key is skipped and a 9-byte key yields its last 5 bytes.
        if (o.Key.StringSize >= OSCLT_STRING_CAPACITY || o.Key.StringSize <= l->prefix.StringSize ||
            memcmp(o.Key.String, l->prefix.String, l->prefix.StringSize) != 0)
            continue;
        o.Key.String[o.Key.StringSize] = '\0';
        // The name buffer is reused for each entry, so a caller that needs a name after the next
        // find_next must copy it.
        demangle_path("io", l->name, o.Key.String + l->prefix.StringSize);
        redadediz_fill_stat(&o, &l->entry.stat);
        return 1;
    }
    return 0;
}

struct listing_frame {
    redadediz_session *session;
    redadediz_listing *listing;
    const char *path;
    ar_error *err;
};

// Fetches batches until one yields an entry or the server has no more.
int find_next_job(void *arg)
{
    auto *f = static_cast<listing_frame *>(arg);
    redadediz_listing *l = f->listing;
    KeyType store;
    if (int r = init_store_key(f->session, &store))
        return r;
    // A batch can hold nothing but skipped records, so an empty result ends the listing only when
    // the server has no more.
    for (;;) {
        int rc = 0;
        int r = list_batch(f->session, store, l->prefix, false, kListBatch, l->objects, &l->list_handle, &l->more,
                           &l->count, f->err, &rc);
        if (r == 0 && rc != 0)
            r = redadediz_err("osCltCmd_ListObjects", "io", f->path, rc, f->err);
        if (r != 0) {
            // Clearing both fields makes a find_next after a failure return 0 at once, instead of
            // reading stale records or continuing with the old handle.
            l->more = false;
            l->count = 0;
            return r;
        }
        l->cursor = 0;
        int found = dirent_update(l);
        if (found || !l->more)
            return found;
    }
}

// Returns 1 with an entry, or 0 when nothing qualifies. The listing is handed out in both cases
// and must go to find_close; on a negative result it is freed here and out stays untouched.
int redadediz_dir_find_first(ar_io_dir *d, uint32_t flags, ar_io_dirent **out, ar_error *err)
{
    (void)flags;
    auto *l = static_cast<redadediz_listing *>(vrx_zmalloc(sizeof(redadediz_listing)));
    // Points into the listing itself, so the structure must not be moved or copied while the
    // caller holds the entry.
    l->entry.name = l->name;
    if (int r = mangle_path("io", &l->prefix, d->path, true)) {
        vrx_free(l);
        return r;
    }
    listing_frame f{dir_session(d), l, d->path, err};
    int r = run_dir_job(d, find_next_job, &f);
    if (r < 0) {
        vrx_free(l);
        return r;
    }
    *out = &l->entry;
    return r;
}

int redadediz_dir_find_next(ar_io_dir *d, ar_io_dirent *entry, ar_error *err)
{
    redadediz_listing *l = to_listing(entry);
    // Serves from memory first, without lock or job. With 250 qualifying keys in full batches,
    // find_first returns the first, 99 calls follow from the same batch, and the next call fetches
    // again.
    int found = dirent_update(l);
    if (found || !l->more)
        return found;
    listing_frame f{dir_session(d), l, d->path, err};
    return run_dir_job(d, find_next_job, &f);
}

void redadediz_dir_find_close(ar_io_dir *d, ar_io_dirent *entry)
{
    (void)d;
    vrx_free(to_listing(entry));
}

// Succeeds even when no object lies under the prefix; such a directory simply lists as empty. The
// new directory inherits the immutability period from its parent.
int redadediz_dir_open(ar_io_dir *d, const char *name, ar_io_dir **out, ar_error *err)
{
    (void)err;
    *out = redadediz_dir_alloc(dir_session(d), d->path, name, to_redadediz_dir(d)->immutability_seconds);
    return 0;
}

int redadediz_dir_rename_file(ar_io_dir *d, const char *from, const char *to, ar_error *err)
{
    (void)d, (void)from, (void)to, (void)err;
    vrx_log(0, "rename_file() is not supported by RedadEdiz");
    return -VRX_ENOTSUP;
}

int redadediz_dir_mkdir(ar_io_dir *d, const char *name, ar_error *err)
{
    (void)d, (void)name, (void)err;
    vrx_log(0, "mkdir() is not supported by RedadEdiz");
    return -VRX_ENOTSUP;
}

struct path_frame {
    redadediz_session *session;
    const char *path;
    // Filled by stat_job only; the removal jobs get null here.
    ar_io_stat *st;
    ar_error *err;
};

// The store key, then the object key (or with dir the prefix) of the path;
// 0 or -30 before any server contact.
int init_keys(const path_frame *f, bool dir, KeyType *store, KeyType *key)
{
    if (int r = init_store_key(f->session, store))
        return r;
    *key = KeyType{};  // zero-filled: the client checks the bytes after the text
    return mangle_path("io", key, f->path, dir);
}

int stat_job(void *arg)
{
    auto *f = static_cast<path_frame *>(arg);
    KeyType store, key;
    if (int r = init_keys(f, false, &store, &key))
        return r;
    ObjectType object{};
    CompoundListHandleType handle{};
    bool more = false;
    uint32_t count = 0;
    int rc = 0;
    // An exact match names at most one object, so a batch of one is enough and the handle is not
    // kept.
    if (int r = list_batch(f->session, store, key, true, 1, &object, &handle, &more, &count, f->err, &rc))
        return r;
    if (rc != 0)
        return redadediz_err("osCltCmd_ListObjects", "io", f->path, rc, f->err);
    // A successful listing without records is how a missing object shows. The exclusive create in
    // redadediz_dir_open_file goes on only with this code.
    if (count == 0)
        return -VRX_ENOTFOUND;
    redadediz_fill_stat(&object, f->st);
    return 0;
}

int unlink_file_job(void *arg)
{
    auto *f = static_cast<path_frame *>(arg);
    KeyType store, key;
    if (int r = init_keys(f, false, &store, &key))
        return r;
    int rc = 0;
    if (int r = run_command(f->session, f->err, &rc,
                            [&] { return osCltCmd_DeleteObject(&f->session->cmd_session, &store, &key); }))
        return r;
    // Called for a zero rc as well, so the job's success depends on redadediz_err turning 0 into
    // 0.
    return redadediz_err("osCltCmd_DeleteObject", "io", f->path, rc, f->err);
}

// Deletes every object under the path's prefix; a failed delete is kept
// and the removal goes on.
int rmdir_recursive_job(void *arg)
{
    auto *f = static_cast<path_frame *>(arg);
    KeyType store, prefix;
    if (int r = init_keys(f, true, &store, &prefix))
        return r;
    // An empty prefix names every object of the store, other archives too.
    if (prefix.StringSize == 0) {
        vrx_log(0, "io: RedadEdiz refuses to remove \"%s\" recursively: it names the whole store", f->path);
        return -VRX_EINVAL;
    }
    auto *objects = static_cast<ObjectType *>(vrx_malloc(sizeof(ObjectType) * kListBatch));
    // Zeroed to start a new listing, then passed unchanged to each later batch so that the server
    // continues where it stopped.
    auto *handle = static_cast<CompoundListHandleType *>(vrx_zmalloc(sizeof(CompoundListHandleType)));
    char name[REDADEDIZ_NAME_BUF];
    ar_error job_err;
    ar_error_init(&job_err);
    int first = 0;
    // Starts true so that the first batch is requested before the server has said anything.
    bool more = true;
    while (more) {
        uint32_t count = 0;
        int rc = 0;
        int r = list_batch(f->session, store, prefix, false, kListBatch, objects, handle, &more, &count, f->err, &rc);
        if (r == 0 && rc != 0)
            r = redadediz_err("osCltCmd_ListObjects", "io", f->path, rc, f->err);
        if (r != 0) {
            first = r;
            ar_error_fini(&job_err);
            break;
        }
        for (uint32_t i = 0; i < count; i++) {
            // Checks the server's answer against the prefix again before deleting, so a record
            // outside it is left alone.
            if (!key_has_prefix(objects[i].Key, prefix))
                continue;
            // Copied into a zeroed key because the batch buffer is not cleared and the client
            // checks the bytes after the text. The zeros also terminate the text for
            // demangle_path.
            KeyType key{};
            key.StringSize = objects[i].Key.StringSize;
            memcpy(key.String, objects[i].Key.String, key.StringSize);
            r = run_command(f->session, &job_err, &rc,
                            [&] { return osCltCmd_DeleteObject(&f->session->cmd_session, &store, &key); });
            if (r != 0) {
                // The command session cannot be opened again: the removal ends.
                first = r;
                // The break leaves only the loop over the batch; clearing this flag ends the outer
                // one.
                more = false;
                break;
            }
            if (rc != 0) {
                demangle_path("io", name, key.String);
                r = redadediz_err("osCltCmd_DeleteObject", "io", name, rc, &job_err);
                // A later delete failure does not replace the code of an earlier one.
                first = first ? first : r;
            }
        }
    }
    if (f->err && f->err->code == 0)
        ar_error_move(f->err, &job_err);
    else
        ar_error_fini(&job_err);
    vrx_free(handle);
    vrx_free(objects);
    return first;
}

// Resolves the name against the directory and frees the path once run_dir_job has returned. Jobs
// use the path both to build the key and to name the file in errors.
int run_path_job(ar_io_dir *d, const char *name, int (*job)(void *), ar_io_stat *st, ar_error *err)
{
    char *path = get_path_at(d->path, name);
    path_frame f{dir_session(d), path, st, err};
    int r = run_dir_job(d, job, &f);
    vrx_free(path);
    return r;
}

// Takes the session's lock itself, so redadediz_dir_open_file calls it before locking the session
// for the create job.
int redadediz_dir_stat(ar_io_dir *d, const char *name, uint32_t flags, ar_io_stat *st, ar_error *err)
{
    (void)flags;
    return run_path_job(d, name, stat_job, st, err);
}

int redadediz_dir_unlink_file(ar_io_dir *d, const char *name, ar_error *err)
{
    return run_path_job(d, name, unlink_file_job, nullptr, err);
}

int redadediz_dir_rmdir(ar_io_dir *d, const char *name, int recursive, ar_error *err)
{
    // A directory is only a key prefix, so there is nothing to delete; success does not mean that
    // the prefix is empty.
    if (!recursive)
        return 0;
    return run_path_job(d, name, rmdir_recursive_job, nullptr, err);
}

void redadediz_dir_close(ar_io_dir *d)
{
    // Read before the directory is destroyed, because the reference taken in redadediz_dir_alloc
    // is dropped last.
    redadediz_session *s = dir_session(d);
    ar_io_dir_destroy(d);
    redadediz_session_put(s);
}

}  // namespace

char *get_path_at(const char *base, const char *name)
{
    if (name[0] == '/')
        return vrx_strdup(name);
    VRX_BUG_ON(base[0] != '/');
    // The root is replaced by an empty text to avoid a double slash: "/" and "a" give "/a", while
    // "/b" and "a" give "/b/a".
    return vrx_asprintf("%s/%s", strcmp(base, "/") == 0 ? "" : base, name);
}

ar_io_dir *redadediz_dir_alloc(redadediz_session *s, const char *base, const char *name, int immutability_seconds)
{
    auto *rd = static_cast<redadediz_dir *>(vrx_zmalloc(sizeof(redadediz_dir)));
    ar_io_dir *d = &rd->dir;
    // The calling thread becomes the owner, and its pool runs the directory's jobs.
    d->owner = __vrx_thread_tls;
    d->path = strcmp(name, ".") == 0 ? vrx_strdup(base) : get_path_at(base, name);
    d->priv = s;
    d->refcount = 1;
    d->flags = REDADEDIZ_DIR_FLAGS;
    d->find_first = redadediz_dir_find_first;
    d->find_next = redadediz_dir_find_next;
    d->find_close = redadediz_dir_find_close;
    d->open_dir = redadediz_dir_open;
    d->open_file = redadediz_dir_open_file;
    d->rename_file = redadediz_dir_rename_file;
    d->unlink_file = redadediz_dir_unlink_file;
    d->stat = redadediz_dir_stat;
    d->mkdir = redadediz_dir_mkdir;
    d->rmdir = redadediz_dir_rmdir;
    d->close = redadediz_dir_close;
    rd->immutability_seconds = immutability_seconds;
    redadediz_session_get(s);
    return d;
}

// The open_file slot doubles as the type mark, so replacing it on a directory would make this test
// fail.
bool is_redadediz_dir(const ar_io_dir *d)
{
    return d && d->open_file == redadediz_dir_open_file;
}

uint64_t extract_immutability_time_ns(const TagListType *tags)
{
    constexpr std::string_view kTag = "Immutable ";
    size_t size = tags->StringSize < sizeof tags->String ? tags->StringSize : sizeof tags->String;
    // Bounded by both the stated size and the first NUL, so neither an oversized count nor padding
    // reaches the parser.
    std::string_view text(tags->String, strnlen(tags->String, size));
    size_t at;
    if (text.starts_with(kTag))
        at = kTag.size();
    else if (size_t found = text.find(" Immutable "); found != std::string_view::npos)
        at = found + 1 + kTag.size();
    else
        return 0;
    // Digits only, up to the end or a space; a date beyond what the
    // nanosecond count holds is kept as the farthest one.
    constexpr uint64_t kMaxSeconds = std::numeric_limits<uint64_t>::max() / kNsPerSecond;
    uint64_t seconds = 0;
    for (; at < text.size() && text[at] != ' '; at++) {
        if (text[at] < '0' || text[at] > '9')
            return 0;
        uint64_t digit = static_cast<uint64_t>(text[at] - '0');
        // The limit is 18446744073 seconds. From 1844674407, a digit 3 reaches it exactly, while a
        // digit 4 would pass it and gives the limit instead. Once there, further digits leave the
        // value unchanged, and the final multiplication cannot overflow.
        seconds = seconds > (kMaxSeconds - digit) / 10 ? kMaxSeconds : seconds * 10 + digit;
    }
    return seconds * kNsPerSecond;
}

void redadediz_fill_stat(const ObjectType *o, ar_io_stat *st)
{
    *st = ar_io_stat{};
    st->mode = kModeRegular;
    st->file_id = o->Id;
    st->size = o->DataSize;
    st->size_on_disk = o->DataStored;
    const DateType &d = o->DataLastModifiedDateUTC;
    struct tm tm = {};
    tm.tm_sec = d.Seconds;
    tm.tm_min = d.Minutes;
    tm.tm_hour = d.Hours;
    tm.tm_mday = d.Day;
    // struct tm counts months from 0 and years from 1900, so March 2024 becomes 2 and 124.
    tm.tm_mon = d.Month - 1;
    tm.tm_year = d.Year - 1900;
    // Reads the fields as UTC; mktime would shift the time by the local zone.
    time_t t = timegm(&tm);
    // A failed conversion or a date before 1970 gives 0 rather than a huge unsigned value.
    st->mtime_ns = t > 0 ? static_cast<uint64_t>(t) * kNsPerSecond : 0;
    st->retained_until_ns = extract_immutability_time_ns(&o->TagList);
}

int create_file_job(void *arg)
{
    auto *f = static_cast<create_file_frame *>(arg);
    KeyType store, key{};
    if (int r = init_store_key(f->session, &store))
        return r;
    // A new object's key must name this path alone.
    if (int r = mangle_path_exact(f->tag, &key, f->name))
        return r;
    TagListType tags{};
    constexpr std::string_view kMutable = "Mutable";
    memcpy(tags.String, kMutable.data(), kMutable.size());
    // The size excludes the terminator, which the zeroed tags supply. This text does not contain
    // the tag that extract_immutability_time_ns looks for, so a new object reports no retention.
    tags.StringSize = kMutable.size();
    StorageModeType mode{OSCMN_DEDUPEMODE_FIXED_BLOCK_DEDUPE, 4096};
    BufferType meta{};
    int rc = 0;
    if (int r = run_command(f->session, f->err, &rc, [&] {
            return osCltCmd_CreateObject(&f->session->cmd_session, &store, &key, &mode, &tags, &meta);
        }))
        return r;
    return redadediz_err("osCltCmd_CreateObject", f->tag, f->name, rc, f->err);
}
