// Helpers of the storage layer tests: files on disk, a scripted storage
// file, and small owners of storage objects.
#pragma once

#include "support/loop_fixture.h"
#include "quillon.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace storage_test {

using vault_test::TempDir;
using vrx_test::run_in_loop;

// A failed ASSERT leaves only this helper, not the test that called it, so the test goes on with
// the failure recorded.
inline void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Gives the permission bits with setuid, setgid and sticky, or 0 when the path is missing.
// Comparing with a mode such as 0600 therefore also proves that the file exists. A link reports
// its own mode, not its target's.
inline unsigned mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Restores the environment variables it was given when it goes.
class EnvGuard {
public:
    explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names))
    {
        for (const std::string &n : names_) {
            const char *v = getenv(n.c_str());
            // The flag tells an unset variable from one set to an empty string. The value is
            // copied because a later setenv may invalidate the pointer from getenv.
            saved_.emplace_back(v != nullptr, v ? v : "");
        }
    }
    ~EnvGuard()
    {
        for (size_t i = 0; i < names_.size(); i++) {
            if (saved_[i].first)
                setenv(names_[i].c_str(), saved_[i].second.c_str(), 1);
            else
                unsetenv(names_[i].c_str());
        }
    }
    // A copy would restore the same variables a second time, possibly over newer values.
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    std::vector<std::string> names_;
    std::vector<std::pair<bool, std::string>> saved_;
};

struct FileCloser {
    void operator()(ar_io_file *f) const
    {
        // The result of close is dropped here; a test that cares about it has to release the
        // pointer and call close itself.
        if (f)
            f->close(f, nullptr);
    }
};
using FilePtr = std::unique_ptr<ar_io_file, FileCloser>;

struct DirPutter {
    void operator()(ar_io_dir *d) const { ar_io_dir_put(d); }
};
using DirPtr = std::unique_ptr<ar_io_dir, DirPutter>;

// A failed open is recorded as a test failure but does not stop the test, so callers check the
// returned pointer before using it.
inline DirPtr open_local(const std::string &path)
{
    ar_io_dir *d = nullptr;
    ar_io_local_dir_params params{};
    EXPECT_EQ(ar_io_open_local_dir(path.c_str(), &params, &d, nullptr), 0) << path;
    return DirPtr(d);
}

// Pass the expected error code to test a refused open. The error text is printed before
// ar_error_fini releases it.
inline FilePtr open_in(ar_io_dir *d, const std::string &name, int flags, int expect = 0)
{
    ar_io_file *f = nullptr;
    ar_error e{};
    EXPECT_EQ(d->open_file(d, name.c_str(), flags, &f, &e), expect) << name << ": " << (e.text ? e.text : "");
    ar_error_fini(&e);
    return FilePtr(f);
}

// A storage file whose operations are counted and answer as told; the
// optional slots can be left empty.
struct ScriptedFile {
    ar_io_file file{};
    int result = 0;        // answer of pwrite/pwritev/sync/trunc (0 = the length)
    int writes = 0;
    int closes = 0;
    std::vector<std::pair<uint64_t, std::string>> written;

    // Relies on the constructor having stored this in priv. A copied ScriptedFile would still lead
    // back to the original, so use the object where it was built.
    static ScriptedFile *of(ar_io_file *f) { return static_cast<ScriptedFile *>(f->priv); }

    explicit ScriptedFile(bool optional_slots = true)
    {
        file.name = const_cast<char *>("scripted");
        file.priv = this;
        file.get_file_size = [](ar_io_file *, uint64_t *s, ar_error *) {
            *s = 0;
            return 0;
        };
        file.pread = [](ar_io_file *, void *, uint32_t, uint64_t, ar_error *) { return 0; };
        file.stat = [](ar_io_file *, ar_io_stat *st, ar_error *) {
            *st = ar_io_stat{};
            return 0;
        };
        file.close = [](ar_io_file *f, ar_error *) {
            of(f)->closes++;
            return 0;
        };
        file.lock = [](ar_io_file *, int, ar_error *) { return 0; };
        file.set_log_tag = [](ar_io_file *, const char *, va_list) {};
        // The slots assigned below stay null in this case, because file was value-initialised.
        if (!optional_slots)
            return;
        file.pwrite = [](ar_io_file *f, uint8_t, const void *buf, uint32_t len, uint64_t off, ar_error *) {
            ScriptedFile *s = of(f);
            s->writes++;
            // A scripted failure is counted in writes but leaves nothing in written.
            if (s->result)
                return s->result;
            // The bytes are copied, so the caller may reuse its buffer.
            s->written.emplace_back(off, std::string(static_cast<const char *>(buf), len));
            return static_cast<int>(len);
        };
        file.preadv = [](ar_io_file *, uint32_t, const struct iovec *, uint64_t, ar_error *) { return 0; };
        file.pwritev = [](ar_io_file *f, uint8_t, uint32_t count, const struct iovec *, uint64_t, ar_error *) {
            ScriptedFile *s = of(f);
            s->writes++;
            // Without a scripted result the answer is count whole pages: a count of 3 gives 3 *
            // AR_IO_PAGE_SIZE. The data itself is not recorded.
            return s->result ? s->result : static_cast<int>(count * AR_IO_PAGE_SIZE);
        };
        file.sync = [](ar_io_file *, int, ar_error *) { return 0; };
        file.trunc = [](ar_io_file *, uint64_t, ar_error *) { return 0; };
        file.punch_holes = [](ar_io_file *, uint32_t, const ar_io_range *, ar_error *) { return 0; };
    }
};

}  // namespace storage_test
