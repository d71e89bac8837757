/*
 * Tells whether the loaded archive library provides the weakly referenced calls by comparing their
 * addresses with null, and logs the first gap once for each purpose.
 */
#include "archive_io_redadediz_archive.h"

#include <mutex>
#include <set>
#include <string>

bool archive_calls_present(const char *what)
{
    const struct {
        bool present;
        const char *name;
    } calls[] = {
        {archive_get_io != nullptr, "archive_get_io"},
        {archive_get_id != nullptr, "archive_get_id"},
        {archive_get_state != nullptr, "archive_get_state"},
        {ar_io_get_dir != nullptr, "ar_io_get_dir"},
        {ar_io_get_name != nullptr, "ar_io_get_name"},
        {ar_io_get_used_volumes != nullptr, "ar_io_get_used_volumes"},
        {ar_io_set_copy_pages_hooks != nullptr, "ar_io_set_copy_pages_hooks"},
    };
    for (const auto &c : calls) {
        if (c.present)
            continue;
        static std::mutex mu;
        static std::set<std::string> said;
        std::lock_guard lk(mu);
        // insert reports whether the text is new, so repeated calls with the same text stay quiet.
        // The lock is needed because the set is shared between threads.
        if (said.insert(what).second)
            vrx_log(1, "io: the archive library has no %s: %s", c.name, what);
        return false;
    }
    return true;
}
