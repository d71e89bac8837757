// Outputs checked against the files of the archive by device and file id.
#include "output_check.h"

#include <sys/stat.h>

#include <string_view>

#include "common_opts.h"
#include "created_file.h"
#include "io_layers.h"

namespace {

ar_io_stat of_local(const struct stat &st)
{
    ar_io_stat out{};
    out.mode = st.st_mode;
    out.dev = st.st_dev;
    out.file_id = st.st_ino;
    return out;
}

std::string cache_name(std::string_view volume)
{
    char *name = vrx_asprintf(cache_file_format, std::string(volume).c_str());
    std::string s = name;
    vrx_free(name);
    return s;
}

}  // namespace

void archive_files::add(const ar_io_stat &st, uint32_t volume, bool cache)
{
    files_.push_back({st, volume, cache});
}

archive_files::archive_files(archive *a)
{
    name_ = archive_get_name(a);
    ar_io_dir *dir = archive_get_dir(a);
    struct walk {
        archive_files *self;
        ar_io_dir *dir;
    } w{this, dir};
    // A volume not opened yet is looked up in the directory by its name.
    ar_enum_used_volumes(
        a,
        [](ar_used_volume *v, void *ctx) {
            auto &w = *static_cast<walk *>(ctx);
            char *vname = vol_add_index(w.self->name_.c_str(), v->index);
            ar_io_stat st{};
            if (v->file ? v->file->stat && v->file->stat(v->file, &st, nullptr) == 0
                        : w.dir && w.dir->stat && w.dir->stat(w.dir, vname, 0, &st, nullptr) == 0)
                w.self->add(st, v->index, false);
            const std::string cache = cache_name(vname);
            if (w.dir && w.dir->stat && w.dir->stat(w.dir, cache.c_str(), 0, &st, nullptr) == 0)
                w.self->add(st, v->index, true);
            vrx_free(vname);
            return 0;
        },
        &w);
}

std::string archive_files::refusal(const struct stat &local) const
{
    const ar_io_stat st = of_local(local);
    for (const entry &e : files_) {
        if (!same_file_stat(&st, &e.st))
            continue;
        char *why = vrx_asprintf(e.cache ? "it is the page cache file of volume %u of the archive itself"
                                         : "it is volume %u of the archive itself",
                                 e.volume);
        std::string s = why;
        vrx_free(why);
        return s;
    }
    return {};
}
