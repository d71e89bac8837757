// Item commands that change the archive: put, remove, rename, link, undo
// and generation of test items.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "cmd_handlers.h"
#include "output_gate.h"
#include "parse_args.h"
#include "put_source.h"

// Seeded at start-up; the generated test items draw from it.
vrx_rand_state rand_state;

namespace {

// The set without the create bit is for work on an item that must already be there: removing one
// stream or the user value, and undo. Put and generate use the creating set.
constexpr uint8_t open_create = AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR;
constexpr uint8_t open_existing = AR_ITEM_OPEN_RDWR;

// Takes a positive errno value and maps it in two steps, first to a runtime code and then to an
// archive error. Code that already holds a runtime code, as put_user_value does, calls
// ar_vrx_error directly; passing it through here would convert it twice.
int system_error(int errnum)
{
    return ar_vrx_error(vrx_errno_to_err(errnum));
}

// Opens the record's item; a failure is logged as "Failed to <verb> item".
int open_named_item(const archive_cmd *cmd, uint8_t flags, const char *verb, ar_item **item)
{
    ar_name name = name_of(cmd->name);
    int rc = archive_item_open(main_archive, &name, cmd->item_type, flags, item);
    // Only a negative result is a failure, here and in the callers. A positive one passes as
    // success, so a caller has to overwrite rc before returning it as its own result.
    if (rc < 0)
        vrx_log(0, "vaultctl: Failed to %s item '%s'", verb, cmd->name);
    return rc;
}

// Put and remove call this before anything else and turn false into AR_EINVAL. The reason is
// logged here, with the argument completing the sentence, so they add no message.
bool need_unfinished_slice(const char *what)
{
    if (archive_slice_unfinished(main_archive))
        return true;
    vrx_log(0, "vaultctl: Create (-C inc|full) new slice before %s items", what);
    return false;
}

// Owns the open source, so every early return in cmd_item_put closes it. The pointer stays null
// when a hole is punched, and the destructor allows for that. Pass it by reference: a copy would
// close the same file a second time.
struct source_file {
    vrx_co_file *file = nullptr;
    ~source_file()
    {
        if (file)
            vrx_co_file_close(file);
    }
};

// A named source is read by position: a FIFO or a socket cannot be, and a
// character device has no end to read to.  Refused (logged, -5099) before
// anything is read or added.
int refuse_source_kind(const archive_cmd *cmd, const char *path, mode_t mode)
{
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) {
        vrx_log(0, "vaultctl: source file %s is %s, which cannot be read by position; "
                   "standard input (\"-\") is read as a stream",
                path, output_gate::type_name(mode));
        return AR_EINVAL;
    }
    // With a length given, a character device is accepted: --length 4096 on /dev/zero has a
    // definite end.
    if (S_ISCHR(mode) && !cmd->length) {
        vrx_log(0, "vaultctl: source file %s is %s, which has no end to read to: give --length", path,
                output_gate::type_name(mode));
        return AR_EINVAL;
    }
    return 0;
}

// Opens the source of a put ("-" is standard input) and settles the range
// to copy; 0 or the failure.
int open_source(archive_cmd *cmd, const char *path, source_file &src)
{
    const bool named = std::strcmp(path, "-") != 0;
    // A named source is opened without waiting for a FIFO's writer, and
    // its kind judged on what was opened.
    struct stat st;
    if (!named) {
        // Standard input is read in order: there is no offset to start at.
        if (cmd->offset) {
            vrx_log(0, "vaultctl: --offset cannot be used with standard input as the source");
            return AR_EINVAL;
        }
        src.file = open_stdin();
        if (!src.file)
            return system_error(EBADF);
    } else if (vrx_co_file_open(path, O_RDONLY | O_NONBLOCK, 0, &src.file)) {
        // Saved at once, because the stat call and the logging below may change errno.
        int e = errno;
        src.file = nullptr;
        // A socket cannot be opened at all: said as the kind it is.
        if (e == ENXIO && stat(path, &st) == 0)
            if (int rc = refuse_source_kind(cmd, path, st.st_mode))
                return rc;
        // Also reached after ENXIO when the path turns out to be of a kind that refuse_source_kind
        // accepts; the original open error is then the one reported.
        vrx_log(0, "vaultctl: failed to open source file %s: err=%d (%s)", path, e, std::strerror(e));
        return system_error(e);
    }
    if (int rc = vrx_co_file_fstat(src.file, &st)) {
        // A negative result carries the error code itself; with a positive one the code is taken
        // from errno.
        int e = rc < 0 ? -rc : errno;
        vrx_log(0, "vaultctl: can't get file size %s: err=%d (%s)", path, e, std::strerror(e));
        return system_error(e);
    }
    if (named) {
        if (int rc = refuse_source_kind(cmd, path, st.st_mode))
            return rc;
        // The open does not wait; the reads do.
        int flags = fcntl(src.file->fd, F_GETFL);
        // Clears just the one flag and keeps the other status flags. A failed F_GETFL gives -1,
        // which has every bit set, so the sign is tested first.
        if (flags >= 0 && (flags & O_NONBLOCK))
            fcntl(src.file->fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // Sources other than regular files, block devices included, skip the range check below, since
    // it relies on st_size. Subtracting the offset from the open-ended length makes offset +
    // length come to exactly UINT64_MAX in copy_to_stream instead of wrapping.
    if (!S_ISREG(st.st_mode)) {
        // A pipe without a length is read to its end.
        if (!cmd->length && !cmd->user_val)
            cmd->length = UINT64_MAX - cmd->offset;
        return 0;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Two comparisons keep the unsigned arithmetic from wrapping. With size 100, offset 40 and
    // length 70, the 60 bytes left are too few and the range is refused; offset 120 is caught by
    // the first test, before the subtraction could wrap.
    if (size < cmd->offset || size - cmd->offset < cmd->length) {
        vrx_log(0, "vaultctl: bad source file access range: file=%s, size=%llu, offs=%llu, len=%llu", path,
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(cmd->offset),
                static_cast<unsigned long long>(cmd->length));
        return AR_EINVAL;
    }
    // Zero length means up to the end of the file. For a 100-byte file and offset 40 the length
    // becomes 60 and the stream size 100, so put_stream later cuts or extends the stream to the
    // size of the whole file. A size the user gave is kept.
    if (!cmd->length) {
        cmd->length = size - cmd->offset;
        if (!cmd->stream_size_set) {
            cmd->stream_size_set = 1;
            cmd->stream_size = size;
        }
    }
    return 0;
}

int put_user_value(archive_cmd *cmd, const char *path, ar_item *item, vrx_co_file *src)
{
    uint8_t value[AR_USER_VALUE_MAX];
    // The length must already be known to fit the array; cmd_item_put refuses anything above
    // AR_USER_VALUE_MAX before it gets here.
    ssize_t n = vrx_co_file_read(src, value, cmd->length, cmd->offset);
    if (n < 0) {
        int e = static_cast<int>(-n);  // a runtime code, with a text of its own
        vrx_log(0, "vaultctl: failed to read from file %s: err=%d (%s)", path, e, vrx_strerror(e));
        return ar_vrx_error(e);
    }
    // A shortfall is an error, so a truncated value is never stored. copy_to_stream differs: there
    // an early end just stops the copy.
    if (static_cast<uint64_t>(n) != cmd->length) {
        vrx_log(0, "vaultctl: failed to read from file %s: expected %u bytes, read %d bytes", path,
                static_cast<unsigned>(cmd->length), static_cast<int>(n));
        return AR_EREAD;
    }
    return archive_item_set_user_value(item, ar_buf{value, cmd->length});
}

// Copies the source range into the stream at the same offsets, through
// recycled shared buffers.
int copy_to_stream(archive_cmd *cmd, const char *path, ar_stream *stream, vrx_co_file *src, uint64_t item_id)
{
    uint64_t pos = cmd->offset;
    const uint64_t end = cmd->offset + cmd->length;
    bufqueue_shbuf *buf = nullptr;
    int rc = 0;
    on_worker_thread blocking;
    source_reader reader(src, pos, end, std::strcmp(path, "-") != 0);
    while (pos < end) {
        // Gives back the buffer of the previous round before the next one is fetched. On the first
        // round the pointer is still null.
        bufqueue_shbuf_put(buf);
        ssize_t n = reader.next(&buf);
        // End of source is a normal stop with rc still 0. A pipe without a length finishes this
        // way, as its end position is UINT64_MAX.
        if (n == 0)
            break;
        if (n < 0) {
            int e = static_cast<int>(-n);  // a runtime code, with a text of its own
            vrx_log(0, "vaultctl: failed to read from file %s: err=%d (%s)", path, e, vrx_strerror(e));
            rc = AR_EREAD;
            break;
        }
        rc = archive_stream_write_shbuf(stream, pos, buf->data, static_cast<uint32_t>(n), buf, cmd->cache_level);
        if (rc) {
            vrx_log(0, "vaultctl: archive write error: err=%d, item_id=%llu", rc,
                    static_cast<unsigned long long>(item_id));
            break;
        }
        pos += static_cast<uint64_t>(n);
    }
    // Releases the buffer still held after the last round or a break; it is null if the range was
    // empty and the loop never ran.
    bufqueue_shbuf_put(buf);
    return rc;
}

// Writes or punches the range, then sets the stream size, then closes the stream. Once the stream
// is open the close runs whatever happened before, and the earliest error is the one returned.
int put_stream(archive_cmd *cmd, const char *path, ar_item *item, vrx_co_file *src, uint64_t item_id)
{
    ar_stream *stream = nullptr;
    int rc = archive_item_get_write_stream(item, cmd->stream_id, &stream);
    if (rc < 0) {
        vrx_log(0, "vaultctl: Failed to get item stream for write '%s':%d", cmd->name, cmd->stream_id);
        return rc;
    }
    vrx_trace(7, "cmd_item_put", "Add item stream success: item=%s, stream_id=%u, stream_item_id=%llu", cmd->name,
              cmd->stream_id, static_cast<unsigned long long>(archive_stream_get_info(stream)->item_id));
    // Punching a hole reads no source, and src is null in that case, so it must not reach
    // copy_to_stream.
    if (cmd->punch_hole)
        rc = archive_stream_punch_hole(stream, cmd->offset, cmd->length);
    else
        rc = copy_to_stream(cmd, path, stream, src, item_id);
    // Comes after the data and only if that succeeded, so a failed copy doesn't also resize the
    // stream. For a punched hole the size is set only when the user asked for it, because
    // open_source was skipped.
    if (!rc && cmd->stream_size_set) {
        rc = archive_stream_truncate(stream, cmd->stream_size);
        if (rc)
            vrx_log(0, "vaultctl: failed to set item stream size: err=%d, item_id=%llu", rc,
                    static_cast<unsigned long long>(item_id));
    }
    int close_rc = archive_stream_close(stream);
    if (close_rc)
        vrx_log(0, "vaultctl: archive error on item stream close: err=%d, item_id=%llu", close_rc,
                static_cast<unsigned long long>(item_id));
    return rc ? rc : close_rc;
}

int close_item(ar_item *item, uint64_t item_id)
{
    int rc = archive_item_close(item);
    if (rc)
        vrx_log(0, "vaultctl: archive error on item close: err=%d, item_id=%llu", rc,
                static_cast<unsigned long long>(item_id));
    return rc;
}

// Fills len bytes from the generator: the bytes before the first aligned
// word from one value, each aligned word from its own, the tail from one.
void make_random(uint8_t *buf, size_t len)
{
    // Distance to the next multiple of 8. An address that is 5 past one gives (8 - 5) % 8 = 3; an
    // aligned address gives 8 % 8 = 0, which is what the outer modulo is for. A buffer shorter
    // than that distance is all head.
    size_t head = (8 - reinterpret_cast<uintptr_t>(buf) % 8) % 8;
    if (head > len)
        head = len;
    // Draws a value only if there are head bytes to fill, since every draw advances the shared
    // generator. The bytes produced from a given seed thus depend on the buffer's alignment as
    // well as its length.
    uint64_t v = head ? vrx_random(&rand_state) : 0;
    for (size_t i = 0; i < head; i++, v >>= 8)
        buf[i] = static_cast<uint8_t>(v);
    size_t i = head;
    // With a head of 3 and a length of 20, words go to offsets 3 and 11, and the loop stops at 19
    // with one byte left for the tail.
    for (; i + 8 <= len; i += 8) {
        v = vrx_random(&rand_state);
        std::memcpy(buf + i, &v, 8);
    }
    if (i < len) {
        v = vrx_random(&rand_state);
        for (; i < len; i++, v >>= 8)
            buf[i] = static_cast<uint8_t>(v);
    }
}

// Holds a space and characters special to a shell, such as the backquote, $ and *, so generated
// names need quoting on a command line. There is no slash, quote or backslash.
constexpr char name_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz `~!@#$%^&*()_+-=|,.[]{}<>";
// Guards the literal 88 used as the modulus in cmd_generate; change both together with the
// alphabet. The subtraction leaves out the terminator.
static_assert(sizeof name_alphabet - 1 == 88);

// Creates one item and writes cmd->length bytes to its stream 0. The buffer must hold at least
// cmd->max bytes. After the stream is opened, closing it, completing the item and closing the item
// all run even if an earlier step failed, and the first error is returned.
int generate_one(archive_cmd *cmd, const char *name, size_t name_len, uint8_t *buf)
{
    ar_name n{name, name_len};
    ar_item *item = nullptr;
    int rc = archive_item_open(main_archive, &n, 0, open_create, &item);
    if (rc < 0) {
        vrx_log(0, "Failed to put item '%.*s'", static_cast<int>(name_len), name);
        return rc;
    }
    const ar_item_info *info = nullptr;
    if ((rc = item_info_of(main_archive, item, &info))) {
        archive_item_close(item);
        return rc;
    }
    const uint64_t item_id = info->item_id;
    ar_stream *stream = nullptr;
    if ((rc = archive_item_get_write_stream(item, 0, &stream)) < 0) {
        vrx_log(0, "Failed to get writeable stream %d in '%.*s'", 0, static_cast<int>(name_len), name);
        archive_item_close(item);
        return rc;
    }
    // Getting the stream may have returned a positive success value, which would keep the loop
    // below from starting.
    rc = 0;
    // A length of 10000 with a maximum of 4096 is written as 4096, 4096 and 1808 bytes. Zero
    // length writes nothing and leaves an empty item. The maximum must be above zero for the
    // position to advance.
    for (uint64_t pos = 0; pos < cmd->length && !rc; pos += cmd->max) {
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(cmd->length - pos, cmd->max));
        // When show_changes is set, the buffer keeps the bytes cmd_generate put there once, so
        // every chunk of every item starts with the same data. Otherwise each chunk gets fresh
        // bytes.
        if (!cmd->show_changes)
            make_random(buf, chunk);
        rc = archive_stream_write(stream, pos, buf, chunk, 0);
        if (rc)
            vrx_log(0, "archive write error: err=%d, item_id=%llu", rc, static_cast<unsigned long long>(item_id));
    }
    int step = archive_stream_close(stream);
    if (step)
        vrx_log(0, "failed to close stream: err=%d, item_id=%llu", step, static_cast<unsigned long long>(item_id));
    rc = rc ? rc : step;
    if ((step = archive_item_complete(item)))
        vrx_log(0, "failed to complete item: err=%d, item_id=%llu", step, static_cast<unsigned long long>(item_id));
    rc = rc ? rc : step;
    if ((step = archive_item_close(item)))
        vrx_log(0, "failed to close item: err=%d, item_id=%llu", step, static_cast<unsigned long long>(item_id));
    return rc ? rc : step;
}

}  // namespace

// Options and source are checked before the item is created, so a refused command or an unreadable
// path adds nothing to the archive. After that the data is stored, the item completed if asked,
// notarized and closed.
int cmd_item_put(archive_cmd *cmd)
{
    if (!need_unfinished_slice("adding"))
        return AR_EINVAL;
    vrx_log(2, "vaultctl: Put item %s", cmd->name);
    const char *path = cmd->src ? cmd->src : cmd->name;
    // Has to run before open_source, which sets stream_size_set itself for a regular file read
    // without a length; tested later, an ordinary --user-val put would be refused.
    if (cmd->user_val && (cmd->punch_hole || cmd->stream_size_set || cmd->cache_level)) {
        vrx_log(0, "vaultctl: option --user-val cannot be used with --punch-hole, --stream-size or --cache-level");
        return AR_EINVAL;
    }
    if (cmd->punch_hole && cmd->cache_level) {
        vrx_log(0, "vaultctl: option --punch-hole cannot be used with --cache-level");
        return AR_EINVAL;
    }
    source_file src;
    if (!cmd->punch_hole)
        if (int rc = open_source(cmd, path, src))
            return rc;
    // Checked before the item is opened, so a refused value leaves no item.
    if (cmd->user_val && cmd->length > AR_USER_VALUE_MAX) {
        vrx_log(0, "vaultctl: user value size %llu is larger then maximum allowed %u",
                static_cast<unsigned long long>(cmd->length), AR_USER_VALUE_MAX);
        return AR_EINVAL;
    }
    ar_item *item = nullptr;
    int rc = open_named_item(cmd, open_create, "add", &item);
    if (rc < 0)
        return rc;
    const ar_item_info *info = nullptr;
    // No owning object holds the item, so this early return must close it by hand.
    if ((rc = item_info_of(main_archive, item, &info))) {
        archive_item_close(item);
        return rc;
    }
    // Copied out of the info so that messages logged after the item is closed needn't read through
    // the pointer.
    const uint64_t item_id = info->item_id;
    vrx_trace(7, "cmd_item_put", "Add item success: item=%s, item_id=%llu", cmd->name,
              static_cast<unsigned long long>(item_id));
    rc = cmd->user_val ? put_user_value(cmd, path, item, src.file) : put_stream(cmd, path, item, src.file, item_id);
    if (!rc && cmd->complete) {
        rc = archive_item_complete(item);
        if (rc)
            vrx_log(0, "vaultctl: failed to complete item: err=%d, item_id=%llu", rc,
                    static_cast<unsigned long long>(item_id));
    }
    // The item is notarized once stored and completed.
    if (!rc && cmd->hash)
        rc = add_notary(cmd->hash, item);
    int close_rc = close_item(item, item_id);
    return rc ? rc : close_rc;
}

// Removes a whole item, its user value or one stream. Stream id 0 counts as no stream given, so it
// selects the whole item unless --user-val is set.
int cmd_item_rm(archive_cmd *cmd)
{
    if (!need_unfinished_slice("removing"))
        return AR_EINVAL;
    ar_name name = name_of(cmd->name);
    // For this command the verbose flag means recursive; it matters only when a whole item is
    // removed.
    const bool recursive = cmd->verbose;
    if (!cmd->stream_id && !cmd->user_val) {
        vrx_log(2, "vaultctl: Remove item %s%s", cmd->name, recursive ? " recursively" : "");
        int rc = archive_item_del(main_archive, &name, recursive);
        if (rc)
            vrx_log(0, "vaultctl: delete item '%s' from archive (recursive=%u): err=%d", cmd->name,
                    static_cast<unsigned>(recursive), rc);
        return rc;
    }
    vrx_log(2, "vaultctl: Remove item %s stream %u", cmd->name, cmd->stream_id);
    ar_item *item = nullptr;
    int rc = archive_item_open(main_archive, &name, cmd->item_type, open_existing, &item);
    if (rc >= 0) {
        // The user value goes before the stream id if both are set. It is removed by storing an
        // empty one; there is no separate delete call.
        rc = cmd->user_val ? archive_item_set_user_value(item, ar_buf{nullptr, 0})
                           : archive_item_del_stream(item, cmd->stream_id);
        if (!rc && cmd->complete)
            rc = archive_item_complete(item);
        int close_rc = archive_item_close(item);
        rc = rc ? rc : close_rc;
    }
    if (rc)
        vrx_log(0, "vaultctl: delete item stream '%s':%u from archive: err=%d", cmd->name, cmd->stream_id, rc);
    // Only negative codes are passed on from this path; a positive one is returned as 0.
    return rc < 0 ? rc : 0;
}

int cmd_item_rename(archive_cmd *cmd)
{
    // The names come from dst and src, not cmd->name, and the archive call takes the destination
    // first; swapping them would reverse the rename.
    ar_name dst = name_of(cmd->dst), src = name_of(cmd->src);
    return archive_item_rename(main_archive, &dst, &src);
}

int cmd_item_link(archive_cmd *cmd)
{
    // Same argument order as in rename: the new name first, then the existing one.
    ar_name dst = name_of(cmd->dst), src = name_of(cmd->src);
    return archive_item_link(main_archive, &dst, &src);
}

int cmd_item_undo(archive_cmd *cmd)
{
    ar_item *item = nullptr;
    int rc = open_named_item(cmd, open_existing, "open", &item);
    if (rc < 0)
        return rc;
    // The item is closed whether or not the undo succeeds, and an undo error takes precedence over
    // a close error.
    rc = archive_item_undo(item);
    int close_rc = archive_item_close(item);
    return rc ? rc : close_rc;
}

// Creates items numbered from 1 to cmd->count, reusing one name buffer and one data buffer for all
// of them, and stops at the first failure. Items made before it stay. A count of 0 returns
// success.
int cmd_generate(archive_cmd *cmd)
{
    const char *prefix = cmd->name ? cmd->name : "";
    const size_t prefix_len = std::strlen(prefix);
    const size_t name_length = static_cast<size_t>(cmd->num);
    // Room for the prefix, the largest counter (10 digits), "-", the random
    // part and the terminator.
    const size_t name_size = prefix_len + 10 + 1 + name_length + 1;
    // The nothrow form yields null when memory runs out, so the failure becomes AR_ENOMEM instead
    // of an exception.
    std::unique_ptr<char[]> name(new (std::nothrow) char[name_size]);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[cmd->max]);
    if (!name || !buf) {
        vrx_log(0, "vaultctl: no memory for a name of %zu bytes and a buffer of %u bytes", name_size, cmd->max);
        return AR_ENOMEM;
    }
    if (cmd->show_changes)
        make_random(buf.get(), cmd->max);
    int rc = 0;
    // The test against zero matters when the count is UINT32_MAX: n <= count is then always true,
    // and the loop ends when n wraps to 0.
    for (uint32_t n = 1; n <= cmd->count && n != 0; n++) {
        // Pads the counter to 8 digits: prefix "t" and n = 7 give "t00000007". From 100000000 on
        // the number is wider, up to the 10 digits allowed for, so the text always fits and the
        // result can serve as an index.
        int used = std::snprintf(name.get(), name_size, "%s%08u", prefix, n);
        size_t len = static_cast<size_t>(used);
        if (name_length) {
            name[len++] = '-';
            for (size_t i = 0; i < name_length; i++)
                name[len++] = name_alphabet[vrx_random(&rand_state) % 88];
            // The dash overwrote the terminator snprintf had written. generate_one goes by the
            // length, but the message below prints the name as a C string.
            name[len] = '\0';
        }
        uint64_t started = get_abs_time_ms();
        rc = generate_one(cmd, name.get(), len, buf.get());
        if (cmd->verbose) {
            uint64_t now = get_abs_time_ms();
            // If the clock stepped back, the time is shown as 0, since the unsigned difference
            // would wrap to a huge number.
            vrx_log(2, "Write item '%s' with size %#llx finished in %llu ms with code %d (%s)", name.get(),
                    static_cast<unsigned long long>(cmd->length),
                    static_cast<unsigned long long>(now > started ? now - started : 0), rc, ar_strerror(rc));
        }
        vrx_co_schedule();
        if (rc)
            break;
    }
    return rc;
}
