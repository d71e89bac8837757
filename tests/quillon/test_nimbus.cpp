// The object-storage directory served from a local root.
#include "quillon.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using vault_test::TempDir;

// Walks a listing to its end: a positive result means ent holds an entry, 0 ends the walk, and a
// negative one fails the check after the loop. find_close is called only when a search left an
// entry behind. The set makes the order of the listing irrelevant.
std::set<std::string> names(ar_io_dir *d)
{
    std::set<std::string> out;
    ar_io_dirent *ent = nullptr;
    int r = d->find_first(d, 0, &ent, nullptr);
    while (r > 0) {
        out.insert(ent->name);
        r = d->find_next(d, ent, nullptr);
    }
    EXPECT_EQ(r, 0);
    if (ent)
        d->find_close(d, ent);
    return out;
}

std::set<std::string> files_in(const std::string &dir)
{
    std::set<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// The directory kind defaults to 2, which the option errors call S3; the help text shows type 1 as
// Azure.
int open_nimbus(const std::vector<ar_io_nimbus_param> &params, const char *path, ar_io_dir **out, ar_error *e,
                uint32_t type = 2)
{
    return ar_io_open_nimbus_dir(type, params.data(), static_cast<uint32_t>(params.size()), path, out, e);
}

// Creates the object and writes it in a single pwrite, which must take every byte. A failed ASSERT
// leaves only this helper, so the calling test carries on.
void put_object(ar_io_dir *d, const char *name, const std::string &data)
{
    ar_io_file *f = nullptr;
    ar_error e{};
    ASSERT_EQ(d->open_file(d, name, O_RDWR | O_CREAT, &f, &e), 0) << e.text;
    EXPECT_EQ(f->punch_holes, nullptr);
    EXPECT_EQ(f->pwrite(f, 0, data.data(), static_cast<uint32_t>(data.size()), 0, &e),
              static_cast<int>(data.size()));
    EXPECT_EQ(f->close(f, &e), 0);
}

TEST(NimbusDir, StoresListsAndRemovesObjects)
{
    TempDir root;
    ar_io_dir *d = nullptr, *other = nullptr;
    ar_error e{};
    std::vector<ar_io_nimbus_param> params = {{"root", root.path().c_str()}};
    ASSERT_EQ(open_nimbus(params, "bucket/arch", &d, &e), 0) << e.text;
    // Opened one level up and with another type, yet on the same root: the checks below reach the
    // objects of d through it, so the type does not change how keys are stored.
    ASSERT_EQ(open_nimbus(params, "bucket", &other, &e, 1), 0);
    EXPECT_EQ(d->flags, 0x883u);
    EXPECT_EQ(d->unlink_commit, nullptr);
    EXPECT_TRUE(names(d).empty());

    put_object(d, "vol", "volume data");
    // The escape character itself has to be escaped: this is stored as 50%25 and must be listed as
    // 50% again.
    put_object(d, "50%", "percent");
    put_object(other, "top", "t");
    EXPECT_EQ(names(d), (std::set<std::string>{"vol", "50%"}));
    // Only names directly under the prefix are listed: bucket/arch/vol shows up neither as an
    // object nor as an entry for arch.
    EXPECT_EQ(names(other), (std::set<std::string>{"top"}));
    // Flat: one file per object directly under the root.
    EXPECT_EQ(files_in(root.path()),
              (std::set<std::string>{"bucket%2Farch%2Fvol", "bucket%2Farch%2F50%25", "bucket%2Ftop"}));

    ar_io_stat st{};
    EXPECT_EQ(d->stat(d, "vol", 0, &st, &e), 0);
    EXPECT_EQ(st.size, 11u);
    EXPECT_EQ(st.mode & 0xF000u, 0x8000u);
    ar_io_file *f = nullptr;
    ASSERT_EQ(d->open_file(d, "vol", O_RDONLY, &f, &e), 0);
    // An open file carries its whole key, with the directory's prefix and without the escaping
    // used on disk.
    EXPECT_STREQ(f->name, "bucket/arch/vol");
    // Zeroed and larger than the 11 bytes read, so the data ends in a NUL for the string
    // comparison.
    char buf[16] = {};
    EXPECT_EQ(f->pread(f, buf, sizeof buf, 0, &e), 11);
    EXPECT_STREQ(buf, "volume data");
    EXPECT_EQ(f->close(f, &e), 0);

    // A sub-directory is only a longer key prefix.
    ar_io_dir *sub = nullptr;
    // Succeeds although objects already exist under this prefix, and adds no file to the root.
    EXPECT_EQ(other->mkdir(other, "arch", &e), 0);
    ASSERT_EQ(other->open_dir(other, "arch", &sub, &e), 0);
    EXPECT_EQ(names(sub), (std::set<std::string>{"vol", "50%"}));
    ar_io_dir_put(sub);

    EXPECT_EQ(d->rename_file(d, "50%", "renamed", &e), 0);
    EXPECT_EQ(d->unlink_file(d, "vol", &e), 0);
    EXPECT_EQ(names(d), (std::set<std::string>{"renamed"}));
    EXPECT_EQ(d->stat(d, "vol", 0, &st, &e), -8);
    // Cleared after each expected failure so that e can be passed on to the next call and its code
    // is 0 at the end.
    ar_error_fini(&e);
    // With 0 as the third argument the call refuses while bucket/arch/renamed exists; with 1 it
    // removes the objects under the prefix too and leaves bucket/top alone.
    EXPECT_EQ(other->rmdir(other, "arch", 0, &e), -12);
    ar_error_fini(&e);
    EXPECT_EQ(other->rmdir(other, "arch", 1, &e), 0);
    EXPECT_TRUE(names(d).empty());
    EXPECT_EQ(files_in(root.path()), (std::set<std::string>{"bucket%2Ftop"}));
    EXPECT_EQ(e.code, 0);
    ar_io_dir_put(d);
    ar_io_dir_put(other);
}

TEST(NimbusDir, RefusesNamesThatLeaveTheNamespace)
{
    TempDir root;
    ar_io_dir *d = nullptr;
    std::vector<ar_io_nimbus_param> params = {{"root", root.path().c_str()}};
    // With an empty prefix the object name alone makes up the key.
    ASSERT_EQ(open_nimbus(params, "", &d, nullptr), 0);
    for (const char *name : {"..", ".", "", "a/b", "../x", "/etc"}) {
        ar_error e{};
        ar_io_file *f = nullptr;
        EXPECT_EQ(d->open_file(d, name, O_RDWR | O_CREAT, &f, &e), -30) << name;
        EXPECT_NE(e.text, nullptr);
        ar_error_fini(&e);
        EXPECT_EQ(d->unlink_file(d, name, nullptr), -30) << name;
        ar_io_dir *sub = nullptr;
        EXPECT_EQ(d->open_dir(d, name, &sub, nullptr), -30) << name;
    }
    // The name is checked before the out pointer is used, which is null here.
    EXPECT_EQ(d->open_file(d, nullptr, O_RDONLY, nullptr, nullptr), -30);
    // None of the refused opens left a file behind, although they passed O_CREAT.
    EXPECT_TRUE(files_in(root.path()).empty());
    // A name that is too long has its own code, distinct from the -30 of a malformed one.
    EXPECT_EQ(d->open_file(d, std::string(300, 'n').c_str(), O_RDWR | O_CREAT, nullptr, nullptr), -15);
    ar_io_dir_put(d);
}

TEST(NimbusDir, OptionErrors)
{
    TempDir root;
    std::string missing = root / "missing";
    // An empty root counts as a missing one, and a null key as an unknown option. The row with the
    // missing folder gives no text, since an empty string is found in any message: it checks only
    // the code and that some text is set.
    struct {
        std::vector<ar_io_nimbus_param> params;
        uint32_t type;
        int code;
        const char *text;  // part of the error text
    } cases[] = {
        {{{"bucket", "b"}}, 2, -30, "unknown S3 option \"bucket\""},
        {{}, 2, -30, "root=PATH is required"},
        {{{"root", ""}}, 2, -30, "root=PATH is required"},
        {{{"root", root.path().c_str()}, {"root", root.path().c_str()}}, 2, -30, "given twice"},
        {{{"root", root.path().c_str()}}, 9, -30, "unknown object storage type 9"},
        {{{"root", missing.c_str()}}, 3, -8, ""},
        {{{nullptr, "x"}}, 2, -30, "unknown"},
    };
    for (const auto &c : cases) {
        ar_io_dir *d = nullptr;
        ar_error e{};
        EXPECT_EQ(open_nimbus(c.params, "p", &d, &e, c.type), c.code) << c.text;
        EXPECT_EQ(d, nullptr);
        // Must stop here on null, because the next line builds a std::string from the text.
        ASSERT_NE(e.text, nullptr) << c.text;
        EXPECT_NE(std::string(e.text).find(c.text), std::string::npos) << e.text;
        ar_error_fini(&e);
    }
}

TEST(NimbusDir, HelpPrintsTheOptionsAndFails)
{
    ar_io_dir *d = nullptr;
    ar_error e{};
    std::vector<ar_io_nimbus_param> params = {{"help", ""}, {"root", "/nonexistent"}};
    testing::internal::CaptureStdout();
    // A root that does not exist gives -8 in OptionErrors; -30 here shows that help is answered
    // before the root is opened.
    EXPECT_EQ(open_nimbus(params, "p", &d, &e, 1), -30);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d, nullptr);
    EXPECT_NE(out.find("Object storage options (Azure)"), std::string::npos) << out;
    EXPECT_NE(out.find("root=PATH"), std::string::npos) << out;
    EXPECT_NE(out.find("help"), std::string::npos) << out;
    EXPECT_EQ(e.code, -30);
    ar_error_fini(&e);
    // Nothing is checked: the call only has to return with no directory open.
    ar_io_nimbus_log_memory_stats();
}

}  // namespace
