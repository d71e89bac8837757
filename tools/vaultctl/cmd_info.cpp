// General information and I/O statistics of the open archive.
#include <cstdio>

#include "cmd_handlers.h"
#include "rewrite_check.h"

// Only the stand-in archive library has them.
#pragma weak archive_get_ctime
#pragma weak archive_get_mtime
#pragma weak archive_get_uuid

namespace {

// Folds the bytes in from the most significant down, so a uuid half printed with %016llx shows its
// bytes in stored order: six zero bytes followed by 01 02 give 0x0102, that is 258.
unsigned long long be64(const uint8_t *p)
{
    unsigned long long v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// What --info cannot read without call shows as 0: said once.
unsigned long long unread(const char *call)
{
    // The returned 0 stands in for a time. The uuid caller ignores it, because its buffer is
    // already zeroed.
    output_gate::say_unchecked(tool_name(), "archive", call, "--info shows 0 in its place");
    return 0;
}

}  // namespace

// Prints one JSON object piece by piece, so each section writes its own separators and the order
// of the printf calls is the order of the keys. The slices and space usage are read before the
// first printf; the encryption users are listed while printing, so a failure there still leaves a
// closed object on standard output and shows only in the result code.
int cmd_info(archive_cmd *)
{
    archive *a = main_archive;
    // What may fail to be read comes first: a failure prints nothing.
    ar_slice last{}, current{};
    // Three outcomes: negative is a failure, 0 means there is no slice to show and the "last" key
    // is left out, 1 means the slice was filled in.
    const int have_last = last_slice(a, &last);
    if (have_last < 0)
        return have_last;
    // Id 0 means no current slice: the read is skipped and the "current" key is left out.
    const bool have_current = ar_slice_current_id(a) != 0;
    if (have_current)
        if (int rc = checked_call(a, [&] { current = archive_slice_get_current(a); }))
            return rc;
    ar_space_usage u{};
    if (int rc = space_usage_of(a, &u))
        return rc;
    const char *compr = archive_get_compr_str(archive_get_compr_lvl(a));
    char ctime_text[20], mtime_text[20];
    // A weak function that the library lacks has a null address, so it must be tested before the
    // call.
    const unsigned long long ctime = archive_get_ctime ? archive_get_ctime(a) : unread("archive_get_ctime");
    const unsigned long long mtime = archive_get_mtime ? archive_get_mtime(a) : unread("archive_get_mtime");
    ar_ms_to_datetime(ctime_text, sizeof ctime_text, ctime);
    ar_ms_to_datetime(mtime_text, sizeof mtime_text, mtime);
    uint8_t uuid[16] = {};
    if (archive_get_uuid)
        archive_get_uuid(a, uuid);
    else
        unread("archive_get_uuid");
    std::printf("{\"meta\": {\"compr_lvl\": \"%s\", \"ctime\": %llu, \"ctime_text\": \"%s\", \"mtime\": %llu, "
                "\"mtime_text\": \"%s\", \"uuid\": \"%016llx%016llx\"",
                compr ? compr : "unknown", ctime, ctime_text, mtime, mtime_text, be64(uuid), be64(uuid + 8));
    // The uuid has been printed before these keys, so every entry can begin with a comma. A null
    // value prints as an empty string.
    for (int i = 0; i < AR_META_COUNT; i++) {
        const char *value = archive_get_meta(a, i);
        char *escaped = archive_json_escape_string(value ? value : "", value ? std::strlen(value) : 0);
        std::printf(", \"%s\": \"%s\"", ar_meta_keys[i], escaped ? escaped : "");
        vrx_free(escaped);
    }
    std::printf("}, \"slices\": {\"count\": %u", archive_get_slice_cnt(a));
    if (have_last > 0) {
        std::printf(", \"last\": ");
        slice_print_json(&last, -1);
    }
    if (have_current) {
        std::printf(", \"current\": ");
        slice_print_json(&current, -1);
    }
    std::printf("}, ");
    std::printf("\"space_usage\": {\"metadata\": %llu, \"data\": %llu, \"deallocated\": %llu, \"unused\": %llu, "
                "\"total\": %llu, \"compressed\": %llu, \"user\": %llu}",
                static_cast<unsigned long long>(u.metadata), static_cast<unsigned long long>(u.data),
                static_cast<unsigned long long>(u.deallocated), static_cast<unsigned long long>(u.unused),
                static_cast<unsigned long long>(u.total), static_cast<unsigned long long>(u.compressed),
                static_cast<unsigned long long>(u.user));
    const char *alg = archive_encr_alg_get_str(archive_encr_get_alg(a));
    std::printf(", \"encryption\": {\"alg\": \"%s\", ", alg ? alg : "unknown");
    // With a time of 0 both keys are omitted; the comma printed after "alg" then leads straight to
    // "users".
    if (const unsigned long long emtime = archive_encr_get_mtime(a)) {
        char emtime_text[20];
        ar_ms_to_datetime(emtime_text, sizeof emtime_text, emtime);
        std::printf("\"mtime\": %llu, \"mtime_text\": \"%s\", ", emtime, emtime_text);
    }
    std::printf("\"users\": [");
    ar_encr_user_iter users{};
    int rc = archive_encr_user_list_start(a, &users);
    const char *sep = "";
    // A positive rc means the iterator holds a user, 0 ends the list and a negative one is a
    // failure. The name is escaped and printed before the iterator moves on.
    while (rc > 0) {
        char *escaped = archive_json_escape_string(users.name, std::strlen(users.name));
        std::printf("%s\"%s\"", sep, escaped ? escaped : "");
        vrx_free(escaped);
        sep = ",";
        rc = archive_encr_user_list_next(&users);
    }
    // Runs after a failed start or step as well as at the normal end.
    archive_encr_user_list_release(&users);
    std::printf("]}}\n");
    std::fflush(stdout);
    return rc;
}

int cmd_dump_io_stat(archive_cmd *)
{
    // One copy of the counters serves the whole report. Pages are multiplied up to bytes (3 pages
    // print as 12288), and the sync time is divided from microseconds to whole milliseconds,
    // rounding down: 2500 prints as 2.
    const ar_io_stats s = archive_get_io_stats(main_archive);
    std::printf("{\"io\": {\n\t\"read\":  { \"pages\": %llu, \"bytes\": %llu, \"reqs\": %llu, \"retries\": %llu },\n"
                "\t\"write\": { \"pages\": %llu, \"bytes\": %llu, \"reqs\": %llu, \"retries\": %llu },\n"
                "\t\"sync\": { \"nr\": %llu, \"ms\": %llu }\n}}\n",
                static_cast<unsigned long long>(s.read_pages), static_cast<unsigned long long>(s.read_pages * kPageSize),
                static_cast<unsigned long long>(s.read_reqs), static_cast<unsigned long long>(s.read_retries),
                static_cast<unsigned long long>(s.write_pages), static_cast<unsigned long long>(s.write_pages * kPageSize),
                static_cast<unsigned long long>(s.write_reqs), static_cast<unsigned long long>(s.write_retries),
                static_cast<unsigned long long>(s.sync_count), static_cast<unsigned long long>(s.sync_us / 1000));
    std::fflush(stdout);
    return 0;
}
