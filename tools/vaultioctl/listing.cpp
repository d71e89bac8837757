// vaultioctl's ls, stat and df output.  RedadEdiz stores show sizes and
// immutability dates, the cloud gateway has a detailed stat of its own, and
// every other storage lists like a file system.
#include <cerrno>

#include "cirro_client.h"
#include "vaultioctl.h"

namespace {

constexpr uint32_t listing_flags = 0x10001;
constexpr uint32_t stat_flags = 0x100;
// Room for 19 characters and the terminator, the same length as the dashes in no_retention, so
// rows with and without a retention date line up.
constexpr size_t date_size = 20;
constexpr const char no_retention[] = "-------------------";

// Wraps the array so that date_of can return it by value. No static buffer is shared, so
// print_file can hold two dates at once for a single output line.
struct date_text {
    char text[date_size];
};

date_text date_of(uint64_t ns)
{
    date_text d;
    // The division cuts nanoseconds down to whole milliseconds, so 1999999 ns becomes 1 ms.
    ar_ms_to_datetime(d.text, sizeof d.text, ns / 1000000);
    return d;
}

// Only the top four bits of the 16-bit mode choose the letter; permission bits are masked off.
// Mode 0100644 is 0x81A4, which masks to 0x8000 and gives '-', while 040755 is 0x41ED and gives
// 'd'. An unlisted type, including a mode of 0, gives '?'.
char type_letter(uint32_t mode)
{
    switch (mode & 0xF000) {
    case 0x8000: return '-';
    case 0x4000: return 'd';
    case 0xA000: return 'l';
    case 0x6000: return 'b';
    case 0x2000: return 'c';
    case 0x1000: return 'p';
    case 0xC000: return 's';
    default: return '?';
    }
}

bool redadediz_source()
{
    return kind_of(&io.source) == storage_kind::redadediz;
}

// Prints one row, both for each entry of print_dir and for cmd_stat on a source that is neither
// RedadEdiz nor answered by the gateway stat. The columns have to stay in step with the headings
// in print_dir.
void print_file(ar_io_dir *dir, const char *name, const ar_io_stat *st)
{
    const date_text mtime = date_of(st->mtime_ns);
    if (redadediz_source()) {
        const date_text until = date_of(st->retained_until_ns);
        // A retention time of 0 means none is set, so dashes are shown instead of the date
        // computed for 0.
        vrx_log(VRX_LOG_USER_OUT, "%10llu %10llu %s %s %s", static_cast<unsigned long long>(st->size),
                static_cast<unsigned long long>(st->size_on_disk), mtime.text,
                st->retained_until_ns ? until.text : no_retention, name);
        return;
    }
    // The mode is printed in octal with its type bits, so a plain file with 0644 permissions shows
    // as 100644.
    vrx_log(VRX_LOG_USER_OUT, "%c%c %10llu %10llu %s %06o %s", ar_io_is_immutable_deleted(dir, st) ? 'X' : ' ',
            type_letter(st->mode), static_cast<unsigned long long>(st->size),
            static_cast<unsigned long long>(st->size_on_disk), mtime.text, st->mode, name);
}

// Logs its own failure, so a caller only has to pass the result on. Rows printed before a failure
// stay on the screen.
int print_dir(ar_io_dir *dir, ar_error *err)
{
    if (redadediz_source())
        vrx_log(VRX_LOG_USER_OUT, "%10s %10s %18s %19s name", "size", "size_ondisk", "time", "immutability");
    else
        vrx_log(VRX_LOG_USER_OUT, " m %10s %10s %18s %6s name", "size", "size_ondisk", "time", "mode");
    ar_io_dirent *entry = nullptr;
    int rc = dir->find_first(dir, listing_flags, &entry, err);
    const char *op = "find_first";
    // A positive rc means entry holds a result, 0 ends the listing and a negative value is an
    // error. op follows the call that last set rc, so the message names the right one.
    while (rc > 0) {
        print_file(dir, entry->name, &entry->stat);
        op = "find_next";
        rc = dir->find_next(dir, entry, err);
    }
    if (rc < 0)
        log_failure(err, "vaultioctl: %s failed: %d %s", op, rc, vrx_strerror(-rc));
    // Runs after a normal end as well as after an error in find_next, since either can leave an
    // entry that needs closing. An empty directory may leave entry null.
    if (entry)
        dir->find_close(dir, entry);
    return rc < 0 ? rc : 0;
}

void print_usage_line(const char *label, uint64_t bytes)
{
    vrx_log(VRX_LOG_USER_OUT, "%s: %llu (%s)", label, static_cast<unsigned long long>(bytes), human_bytes(bytes));
}

// Logs nothing itself; cmd_df reports the error, including -VRX_ENOTSUP for storages without usage
// figures.
int print_space_usage(ar_io_dir *dir, ar_error *err)
{
    switch (kind_of(&io.source)) {
    case storage_kind::local: {
        struct statvfs vs{};
        int rc;
        if (io.source.dirfd) {
            int fd = ar_io_local_dir_get_fd(dir, err);
            rc = fd < 0 ? fd : vrx_co_fstatvfs(fd, &vs);
        } else {
            rc = vrx_co_statvfs(dir->path, &vs);
        }
        // An error code already present in err is kept. Otherwise errno is converted, with EIO
        // standing in when errno is 0 so that the failure can't turn into success.
        if (rc < 0 && (!err || !err->code))
            rc = ar_io_convert_sys_err(-(errno ? errno : EIO), "vrx_co_statvfs", dir->path, err);
        if (rc < 0)
            return rc;
        // statvfs counts blocks in units of f_frsize, not f_bsize. With 1000 blocks, 300 free and
        // 4096-byte fragments, Used is 700 * 4096 = 2867200 bytes.
        const uint64_t frag = vs.f_frsize;
        const uint64_t blocks = vs.f_blocks, free_blocks = vs.f_bfree;
        print_usage_line("Total", blocks * frag);
        // The values are unsigned, so a free count above the total would wrap to a huge number
        // without this check.
        print_usage_line("Used", (blocks > free_blocks ? blocks - free_blocks : 0) * frag);
        print_usage_line("Free", free_blocks * frag);
        // f_bavail leaves out blocks reserved for privileged users, so it can be lower than Free.
        print_usage_line("Available", static_cast<uint64_t>(vs.f_bavail) * frag);
        return 0;
    }
    case storage_kind::cirro: {
        cirro_client *client = ar_io_cirro_get_dir_client(dir, err);
        if (!client)
            return -VRX_ENOTSUP;
        cirro_space_usage usage{};
        if (int rc = cirro_get_space_usage(client, &usage); rc < 0)
            return rc;
        print_usage_line("Hard quota", usage.hard_quota);
        print_usage_line("Soft quota", usage.soft_quota);
        print_usage_line("Used", usage.used);
        return 0;
    }
    default: return -VRX_ENOTSUP;
    }
}

void print_garbage(const char *label, uint64_t used, uint64_t garbage)
{
    vrx_log(VRX_LOG_USER_OUT, "%s=%llu (%.1f%%)", label, static_cast<unsigned long long>(garbage),
            garbage_percent(used, garbage));
}

void print_gateway_stat(const ar_io_cirro_file_stat &s)
{
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    const bool pulling = s.flags & AR_IO_CIRRO_PULL;
    // During a pull, the bytes by which the file exceeds its source are added at full size to the
    // source's disk usage: size 100, source size 80 and source usage 50 give 70. Otherwise it is
    // the sum of the local and push space.
    const uint64_t on_disk = pulling ? s.pull_src_on_disk + s.size - s.pull_src_size : s.local_used + s.push_used;
    vrx_log(VRX_LOG_USER_OUT, "size=%llu", u(s.size));
    vrx_log(VRX_LOG_USER_OUT, "size_ondisk=%llu", u(on_disk));
    // The temporary returned by date_of lives until the end of the full expression, so its text is
    // valid for this call but must not be kept in a pointer.
    vrx_log(VRX_LOG_USER_OUT, "mtime_ns=%llu (%s)", u(s.mtime_ns), date_of(s.mtime_ns).text);
    vrx_log(VRX_LOG_USER_OUT, "delete_pending=%u", (s.flags & AR_IO_CIRRO_DELETE_PENDING) ? 1u : 0u);
    vrx_log(VRX_LOG_USER_OUT, "punch_holes_jrnl=%u", (s.flags & AR_IO_CIRRO_PUNCH_JOURNAL) ? 1u : 0u);
    vrx_log(VRX_LOG_USER_OUT, "local.used_space=%llu", u(s.local_used));
    print_garbage("local.garbage", s.local_used, s.local_garbage);
    if (pulling) {
        vrx_log(VRX_LOG_USER_OUT, "pull.offset=%llu", u(s.pull_offset));
        vrx_log(VRX_LOG_USER_OUT, "pull.src_size=%llu", u(s.pull_src_size));
        vrx_log(VRX_LOG_USER_OUT, "pull.src_ondisk_size=%llu", u(s.pull_src_on_disk));
    }
    if (s.flags & AR_IO_CIRRO_NIMBUS_PUSH) {
        vrx_log(VRX_LOG_USER_OUT, "nimbus_push.offset=%llu", u(s.push_offset));
        vrx_log(VRX_LOG_USER_OUT, "nimbus_push.used_space=%llu", u(s.push_used));
        print_garbage("nimbus_push.garbage", s.push_used, s.push_garbage);
    }
    if (s.flags & AR_IO_CIRRO_REPLICA_PUSH) {
        vrx_log(VRX_LOG_USER_OUT, "replica_push.offset=%llu", u(s.replica_push_offset));
        vrx_log(VRX_LOG_USER_OUT, "replica_push_error=%u", (s.flags & AR_IO_CIRRO_REPLICA_PUSH_ERROR) ? 1u : 0u);
        vrx_log(VRX_LOG_USER_OUT, "replica_integrity_error=%u",
                (s.flags & AR_IO_CIRRO_REPLICA_INTEGRITY_ERROR) ? 1u : 0u);
    }
}

}  // namespace

// Relates garbage to the live bytes, not to the used total: used 100 and garbage 20 give 20 / 80 =
// 25%, and garbage 60 gives 150%. The comparison keeps the divisor from being zero or wrapping
// around; nothing used and no garbage gives 0.
double garbage_percent(uint64_t used, uint64_t garbage)
{
    if (garbage < used)
        return static_cast<double>(garbage) * 100.0 / static_cast<double>(used - garbage);
    return used ? 100.0 : 0.0;
}

int cmd_ls(ar_error *err)
{
    if (!io.path)
        return print_dir(io.cur_dir, err);
    ar_io_dir *sub = nullptr;
    int rc = io.cur_dir->open_dir(io.cur_dir, io.path, &sub, err);
    if (rc < 0) {
        // At the prompt nothing else would tell why the listing is missing.
        log_failure(err, "vaultioctl: Failed to open directory '%s': %d %s", io.path, rc, vrx_strerror(-rc));
        return rc;
    }
    rc = print_dir(sub, err);
    // Only the directory opened here is released; io.cur_dir is used by the other branch and stays
    // open.
    ar_io_dir_put(sub);
    return rc;
}

int cmd_stat(ar_error *err)
{
    if (!io.path) {
        print_command_help(CMD_STAT);
        return -VRX_EINVAL;
    }
    if (kind_of(&io.source) == storage_kind::cirro) {
        ar_io_cirro_file_stat record{};
        int rc = ar_io_cirro_get_file_stat(io.cur_dir, io.path, &record, err);
        if (rc == 0) {
            print_gateway_stat(record);
            return 0;
        }
        // Only -VRX_ENOTSUP falls through to the ordinary stat below; other errors end the
        // command.
        if (rc != -VRX_ENOTSUP) {
            log_failure(err, "vaultioctl: stat() failed: %d %s", rc, vrx_strerror(-rc));
            return rc;
        }
        // The ordinary stat reuses err, so what the gateway attempt left there is cleared first.
        ar_error_fini(err);
    }
    ar_io_stat st{};
    int rc = io.cur_dir->stat(io.cur_dir, io.path, stat_flags, &st, err);
    if (rc < 0) {
        log_failure(err, "vaultioctl: stat() failed: %d %s", rc, vrx_strerror(-rc));
        return rc;
    }
    if (!redadediz_source()) {
        print_file(io.cur_dir, io.path, &st);
        return 0;
    }
    // A deleted object shows this marker in place of a size.
    if (st.flags & AR_IO_STAT_DELETED)
        vrx_log(VRX_LOG_USER_OUT, "deleted=1");
    else
        vrx_log(VRX_LOG_USER_OUT, "size=%llu", static_cast<unsigned long long>(st.size));
    vrx_log(VRX_LOG_USER_OUT, "mtime_ns=%llu (%s)", static_cast<unsigned long long>(st.mtime_ns),
            date_of(st.mtime_ns).text);
    // The lock lines appear only when a retention time is set. Without the compliance flag the
    // mode is reported as governance.
    if (st.retained_until_ns) {
        vrx_log(VRX_LOG_USER_OUT, "object_lock_mode=%s",
                (st.flags & AR_IO_STAT_COMPLIANCE_LOCK) ? "compliance" : "governance");
        vrx_log(VRX_LOG_USER_OUT, "retain_until_ns=%llu (%s)", static_cast<unsigned long long>(st.retained_until_ns),
                date_of(st.retained_until_ns).text);
    }
    return 0;
}

int cmd_df(ar_error *err)
{
    ar_io_dir *dir = io.cur_dir;
    ar_io_dir *sub = nullptr;
    int rc = 0;
    if (io.path) {
        rc = dir->open_dir(dir, io.path, &sub, err);
        dir = sub;
    }
    // After a failed open, dir may be null, so usage is queried only when rc is still 0. Both
    // kinds of failure then share the message below.
    if (rc == 0)
        rc = print_space_usage(dir, err);
    if (rc < 0)
        log_failure(err, "vaultioctl: df failed: %d %s", rc, vrx_strerror(-rc));
    ar_io_dir_put(sub);
    return rc;
}
