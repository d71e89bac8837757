// What each directory layer does with the listing, rename, unlink and rmdir
// slots of the directory it wraps: forwarded with the inner directory in
// place of the wrapper, or left empty.
#include "io_layers.h"
#include "io_nowrite.h"
#include "storage_fixture.hpp"

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace storage_test;

// A directory whose slots record their calls; results are distinct per slot
// so that a slot wired to the wrong inner slot shows.
struct RecordingDir {
    // The struct has no destructor that releases this directory: the reference passes to the layer
    // wrapped around it, and closing that layer closes this one too.
    ar_io_dir *dir = nullptr;
    // The one entry the listing hands out. Tests compare its address, so a layer that passed on a
    // copy would be noticed.
    ar_io_dirent entry{};
    std::vector<std::string> calls;

    // Works only for a directory whose priv holds a RecordingDir, as the constructor sets it up.
    static RecordingDir *of(ar_io_dir *d) { return static_cast<RecordingDir *>(d->priv); }

    // Records the call when d is the inner directory itself.
    static void note(ar_io_dir *d, const std::string &what)
    {
        RecordingDir *r = of(d);
        // The suffix makes the string differ from the one a test expects, so a call made on some
        // other directory fails the comparison of calls.
        r->calls.push_back(d == r->dir ? what : what + " (not on the inner directory)");
    }

    // Stores this in dir->priv and in entry.unused, so a RecordingDir must stay where it was
    // built: a copy or a move would leave both pointers on the old object.
    RecordingDir()
    {
        dir = ar_io_dir_create("recorded");
        dir->priv = this;
        // The name field takes a non-const pointer, but the slots below only read the literal.
        entry.name = const_cast<char *>("entry");
        entry.unused = this;
        // None of the slot lambdas captures anything, which lets them convert to plain function
        // pointers; their state is reached through priv or the entry instead.
        dir->find_first = [](ar_io_dir *d, uint32_t flags, ar_io_dirent **e, ar_error *) {
            note(d, "find_first " + std::to_string(flags));
            *e = &of(d)->entry;
            // A positive result means that an entry was delivered, and 0 from find_next ends the
            // listing, so this directory lists exactly one entry.
            return 1;
        };
        dir->find_next = [](ar_io_dir *d, ar_io_dirent *e, ar_error *) {
            note(d, std::string("find_next ") + e->name);
            return 0;
        };
        // May be installed in a wrapper as it is: it knows its entry only.
        dir->find_close = [](ar_io_dir *, ar_io_dirent *e) {
            static_cast<RecordingDir *>(e->unused)->calls.push_back(std::string("find_close ") + e->name);
        };
        // The results 11, 12 and 13 of the next three slots are no real status codes; they only
        // tell a caller which slot answered.
        dir->rename_file = [](ar_io_dir *d, const char *from, const char *to, ar_error *) {
            note(d, std::string("rename_file ") + from + " " + to);
            return 11;
        };
        dir->unlink_file = [](ar_io_dir *d, const char *name, ar_error *) {
            note(d, std::string("unlink_file ") + name);
            return 12;
        };
        dir->rmdir = [](ar_io_dir *d, const char *name, int recursive, ar_error *) {
            note(d, std::string("rmdir ") + name + " " + std::to_string(recursive));
            return 13;
        };
        // Destroys the directory but not the RecordingDir, which belongs to the test, so the
        // recorded calls outlive the directory.
        dir->close = [](ar_io_dir *d) { ar_io_dir_destroy(d); };
    }
};

using DirLayer = std::function<int(ar_io_dir *inner, ar_io_dir **out)>;

// One layer under test, with a uniform way to put it around a directory, so that the tests can
// loop over layers whose own functions take different arguments.
struct LayerCase {
    const char *name;
    DirLayer add;
    bool rename_and_rmdir;  // forwarded, else left empty
};

// Returns a reference to one shared vector that each call fills again. A reference kept from an
// earlier call would therefore see the newer cases.
const std::vector<LayerCase> &layer_cases(const std::string &clone_dir)
{
    static std::vector<LayerCase> cases;
    // Assigned on each call rather than initialised once, because clone_dir belongs to the
    // temporary directory of the calling test; a one-time initialisation would keep the first
    // test's path. The clone writer's lambda holds its own copy of the string, so c_str() stays
    // valid while the case exists.
    cases = {
        {"latency", [](ar_io_dir *i, ar_io_dir **o) { return ar_io_dir_add_latency(i, 1, 1, o); }, false},
        {"cache writer", [](ar_io_dir *i, ar_io_dir **o) { return ar_io_dir_add_cache_writer(i, 2, o); }, false},
        {"clone writer",
         [clone_dir](ar_io_dir *i, ar_io_dir **o) { return ar_io_dir_add_clone_writer(i, clone_dir.c_str(), o); },
         false},
        {"size limit", [](ar_io_dir *i, ar_io_dir **o) { return ar_io_dir_limit_size(i, 4096, o); }, true},
    };
    return cases;
}

DirPtr wrap(const LayerCase &layer, RecordingDir &inner)
{
    ar_io_dir *d = nullptr;
    // An ASSERT cannot be used in a function that returns a value, so a failure here does not stop
    // the test. The callers check the returned pointer for null before they use it.
    EXPECT_EQ(layer.add(inner.dir, &d), 0) << layer.name;
    return DirPtr(d);
}

TEST(LayerForwarding, EachLayerForwardsTheInnerDirectorySlots)
{
    run_in_loop([] {
        TempDir clones;
        for (const LayerCase &layer : layer_cases(clones.path())) {
            // Declared before the wrapper and so destroyed after it: the inner directory's priv
            // points at this object until the wrapper is gone.
            RecordingDir inner;
            DirPtr wrapper = wrap(layer, inner);
            ar_io_dir *d = wrapper.get();
            ASSERT_NE(d, nullptr) << layer.name;
            // These must be ASSERTs, since the calls below go straight through the slots and an
            // empty one would be a call through a null pointer.
            ASSERT_NE(d->find_first, nullptr) << layer.name;
            ASSERT_NE(d->find_next, nullptr) << layer.name;
            ASSERT_NE(d->find_close, nullptr) << layer.name;
            ASSERT_NE(d->unlink_file, nullptr) << layer.name;
            ar_io_dirent *e = nullptr;
            // The flag value 7 comes back as "find_first 7" in the record, so a layer that changed
            // or dropped the flags would show.
            EXPECT_EQ(d->find_first(d, 7, &e, nullptr), 1) << layer.name;
            EXPECT_EQ(e, &inner.entry) << layer.name;
            EXPECT_EQ(d->find_next(d, e, nullptr), 0) << layer.name;
            d->find_close(d, e);
            EXPECT_EQ(d->unlink_file(d, "u", nullptr), 12) << layer.name;
            // Listed in the order of the calls above, because the comparison at the end covers the
            // sequence as well as the contents.
            std::vector<std::string> expected = {"find_first 7", "find_next entry", "find_close entry", "unlink_file u"};
            if (layer.rename_and_rmdir) {
                ASSERT_NE(d->rename_file, nullptr) << layer.name;
                ASSERT_NE(d->rmdir, nullptr) << layer.name;
                EXPECT_EQ(d->rename_file(d, "from", "to", nullptr), 11) << layer.name;
                EXPECT_EQ(d->rmdir(d, "sub", 1, nullptr), 13) << layer.name;
                // Appended last, as the two calls above are made after the listing and the unlink.
                expected.insert(expected.end(), {"rename_file from to", "rmdir sub 1"});
            } else {
                // The inner directory does have both slots here, so null means that the layer
                // itself leaves them out.
                EXPECT_EQ(d->rename_file, nullptr) << layer.name;
                EXPECT_EQ(d->rmdir, nullptr) << layer.name;
            }
            // Comparing the whole vector also catches a call that was forwarded twice or one that
            // nobody asked for.
            EXPECT_EQ(inner.calls, expected) << layer.name;
        }
    });
}

TEST(LayerForwarding, SlotsTheInnerDirectoryLacksStayEmpty)
{
    run_in_loop([] {
        TempDir clones;
        for (const LayerCase &layer : layer_cases(clones.path())) {
            RecordingDir inner;
            // The slots are cleared before the layer is added, so the layer finds them missing
            // when it is built. A wrapper that installed its own forwarding function regardless
            // would look capable of the operation and then call through null.
            inner.dir->find_first = nullptr;
            inner.dir->find_next = nullptr;
            inner.dir->find_close = nullptr;
            inner.dir->rename_file = nullptr;
            inner.dir->unlink_file = nullptr;
            inner.dir->rmdir = nullptr;
            DirPtr wrapper = wrap(layer, inner);
            ar_io_dir *d = wrapper.get();
            ASSERT_NE(d, nullptr) << layer.name;
            EXPECT_EQ(d->find_first, nullptr) << layer.name;
            EXPECT_EQ(d->find_next, nullptr) << layer.name;
            EXPECT_EQ(d->find_close, nullptr) << layer.name;
            EXPECT_EQ(d->rename_file, nullptr) << layer.name;
            EXPECT_EQ(d->unlink_file, nullptr) << layer.name;
            EXPECT_EQ(d->rmdir, nullptr) << layer.name;
        }
    });
}

TEST(LayerForwarding, StackedLayersReachTheInnerDirectory)
{
    run_in_loop([] {
        TempDir clones;
        RecordingDir inner;
        ar_io_dir *d = inner.dir;
        // Each step wraps the result of the one before and writes the new wrapper back to d.
        // Latency ends up next to the inner directory and the size limit on top.
        for (const LayerCase &layer : layer_cases(clones.path()))
            ASSERT_EQ(layer.add(d, &d), 0) << layer.name;
        // Taken only after the loop, when d is the outermost wrapper; releasing that one reference
        // releases the chain beneath it.
        DirPtr top(d);
        // Rename and rmdir are not asked for: the size limit on top would forward them, but the
        // layers below it leave them empty.
        for (bool present : {d->find_first != nullptr, d->find_next != nullptr, d->find_close != nullptr,
                             d->unlink_file != nullptr})
            ASSERT_TRUE(present);
        ar_io_dirent *e = nullptr;
        EXPECT_EQ(d->find_first(d, 0, &e, nullptr), 1);
        EXPECT_EQ(d->find_next(d, e, nullptr), 0);
        d->find_close(d, e);
        EXPECT_EQ(d->unlink_file(d, "u", nullptr), 12);
        // Each operation passes through the whole stack yet appears once and without the suffix,
        // so every layer replaced the directory argument with its own inner one.
        EXPECT_EQ(inner.calls,
                  (std::vector<std::string>{"find_first 0", "find_next entry", "find_close entry", "unlink_file u"}));
    });
}

// Write protection does not wrap: the directory keeps its own listing, and
// rename, unlink and recursive rmdir are refused without touching a file.
TEST(LayerForwarding, WriteProtectionKeepsTheListingAndRefusesRemovals)
{
    TempDir tmp;
    write_file(tmp / "kept", "x");
    ASSERT_EQ(mkdir((tmp / "empty").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tmp / "full").c_str(), 0700), 0);
    write_file(tmp / "full/inside", "y");
    DirPtr dir = open_local(tmp.path());
    // Saved before protection is switched on, because that call alters the same directory object
    // in place and the old slots could not be read afterwards.
    const auto own_find_first = dir->find_first;
    const auto own_find_next = dir->find_next;
    const auto own_find_close = dir->find_close;
    ASSERT_EQ(ar_io_local_dir_emulate_nowrite(dir.get()), 0);
    ar_io_dir *d = dir.get();
    EXPECT_EQ(d->find_first, own_find_first);
    EXPECT_EQ(d->find_next, own_find_next);
    EXPECT_EQ(d->find_close, own_find_close);
    std::vector<std::string> names;
    ar_io_dirent *e = nullptr;
    // The names are copied into strings during the walk, so the list does not depend on the entry
    // after find_next. When the loop ends, e is still passed to find_close to end the listing.
    for (int r = d->find_first(d, 0, &e, nullptr); r > 0; r = d->find_next(d, e, nullptr))
        names.push_back(e->name);
    d->find_close(d, e);
    // A file system returns entries in no set order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "full", "kept"}));

    // Whatever the refused calls print is captured and dropped, which keeps it out of the test
    // output; its text is not checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(d->rename_file(d, "kept", "moved", nullptr), -VRX_EACCESS);
    EXPECT_EQ(d->unlink_file(d, "kept", nullptr), -VRX_EACCESS);
    EXPECT_EQ(d->rmdir(d, "full", 1, nullptr), -VRX_EACCESS);
    testing::internal::GetCapturedStderr();
    // The return codes alone would not prove that the disk is unchanged, so the files themselves
    // are looked up.
    EXPECT_TRUE(exists(tmp / "kept"));
    EXPECT_FALSE(exists(tmp / "moved"));
    EXPECT_TRUE(exists(tmp / "full/inside"));
    // Removing an empty directory removes no file: forwarded.
    EXPECT_EQ(d->rmdir(d, "empty", 0, nullptr), 0);
    EXPECT_FALSE(exists(tmp / "empty"));
}

}  // namespace
