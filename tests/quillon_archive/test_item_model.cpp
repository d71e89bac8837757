// The item commands against a model: seeded random sequences of puts,
// removes, renames, links, undos, commits, slice ends, compactions and
// reopens over a few names, with every name read after each step (its
// bytes, and the item it names: two names share an item only where a link
// made them).  Plain, split into volumes and with dedup.
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ar_names.h"
#include "archive_fixture.hpp"
#include "mixed_workload.hpp"

namespace item_model {

using namespace qtest;

// Stream bytes as a pattern: seed and size.
struct Data {
    uint32_t seed = 0;
    size_t size = 0;
};

// What a slice's view shows: live names and the items' bytes.
struct View {
    std::map<std::string, uint64_t> names;
    std::map<uint64_t, Data> items;
};

// A name's version made in the current slice: the item it carries, or for
// a removed name the item it last carried.
struct Ver {
    uint64_t item;
    bool deleted;
};

// The engine's promises, over model item keys (1, 2, ... in order made).
struct Model {
    std::map<uint32_t, View> finished;  // each finished slice's view
    uint32_t current = 0, last_full = 0;
    View start;                      // the view the current slice builds on
    std::map<std::string, Ver> vers;  // the versions the current slice made
    std::map<uint64_t, Data> items;   // the items' versions of the current slice
    uint64_t next_item = 1;

    std::optional<uint64_t> item_of(const std::string &n) const
    {
        if (auto v = vers.find(n); v != vers.end())
            return v->second.deleted ? std::nullopt : std::optional(v->second.item);
        if (auto s = start.names.find(n); s != start.names.end())
            return s->second;
        return std::nullopt;
    }
    Data data_of(uint64_t item) const
    {
        auto it = items.find(item);
        return it != items.end() ? it->second : start.items.at(item);
    }
    View view(const std::vector<std::string> &names) const
    {
        View v;
        for (auto &n : names)
            if (auto i = item_of(n)) {
                v.names[n] = *i;
                v.items[*i] = data_of(*i);
            }
        return v;
    }
    bool carried(uint64_t item, const std::vector<std::string> &names) const
    {
        for (auto &n : names)
            if (item_of(n) == item)
                return true;
        return false;
    }
};

enum class Kind { Put, Remove, Rename, Link, Undo, Commit, Finish, Compact, Reopen };

struct Op {
    Kind kind;
    std::string a, b;       // the name; rename and link: destination, source
    Data data{};            // put
    uint8_t next_type = 0;  // finish: the type of the slice begun after it
};

std::string text_of(const Op &o)
{
    std::ostringstream s;
    switch (o.kind) {
    case Kind::Put: s << "put " << o.a << " " << o.data.seed << "/" << o.data.size; break;
    case Kind::Remove: s << "rm " << o.a; break;
    case Kind::Rename: s << "rename " << o.b << " -> " << o.a; break;
    case Kind::Link: s << "link " << o.a << " to " << o.b; break;
    case Kind::Undo: s << "undo " << o.a; break;
    case Kind::Commit: s << "commit"; break;
    case Kind::Finish: s << "finish, then " << ar_slice_type_to_str(o.next_type); break;
    case Kind::Compact: s << "compact"; break;
    case Kind::Reopen: s << "reopen"; break;
    }
    return s.str();
}

struct Setting {
    const char *what;
    uint64_t split;  // bytes a volume grows to, 0: one volume
    bool dedup;
};

void PrintTo(const Setting &s, std::ostream *os)
{
    *os << s.what;
}

const std::vector<std::string> kNames = {"x", "y", "z", "d/w"};

// Few seeds and sizes, so that equal data comes again (dedup finds it).
Op random_op(std::mt19937 &rng)
{
    auto name = [&] { return kNames[rng() % kNames.size()]; };
    const uint32_t pick = rng() % 100;
    if (pick < 30) {
        static const size_t sizes[] = {1, 4096, 9000, 70000, 100000, 1100000};
        return {Kind::Put, name(), "", {1 + static_cast<uint32_t>(rng() % 6), sizes[rng() % 6]}};
    }
    if (pick < 40)
        return {Kind::Remove, name()};
    if (pick < 52)
        return {Kind::Rename, name(), name()};
    if (pick < 62)
        return {Kind::Link, name(), name()};
    if (pick < 78)
        return {Kind::Undo, name()};
    if (pick < 84)
        return {Kind::Commit};
    if (pick < 93) {
        const uint32_t t = rng() % 10;
        return {Kind::Finish, "", "", {}, static_cast<uint8_t>(t < 7 ? AR_SLICE_INC : t < 9 ? AR_SLICE_DIFF : AR_SLICE_FULL)};
    }
    if (pick < 97)
        return {Kind::Compact};
    return {Kind::Reopen};
}

class ItemModel : public QuillonArchiveTest, public ::testing::WithParamInterface<Setting> {
protected:
    void open()
    {
        LimitDir *d = limit_.get();
        a_ = open_archive(AR_MODE_REWRITE, d->dir);
        archive_set_autocommit(a_.get(), false);
        archive_set_compact_thresholds(a_.get(), 1, 1);
        if (GetParam().split)
            archive_set_split_size(a_.get(), GetParam().split);
        if (GetParam().dedup) {
            ASSERT_EQ(archive_set_dedup(a_.get(), 1), 0);
        }
    }

    // What the engine shows of a name in a slice's view: none when the
    // name is not there, else its item id and the first byte (or the size)
    // where its stream differs from `want`, -1 when it does not.
    std::optional<std::pair<uint64_t, int64_t>> seen(const std::string &name, uint32_t slice,
                                                     const std::vector<uint8_t> &want)
    {
        ar_item *it = nullptr;
        ar_name n = nm(name);
        const int rc = archive_item_query(a_.get(), &n, slice, &it);
        if (rc != 1) {
            EXPECT_EQ(rc, AR_ENOTFOUND) << name;
            return std::nullopt;
        }
        const uint64_t id = archive_item_get_info(it)->item_id;
        ar_stream *s = nullptr;
        EXPECT_EQ(archive_item_get_read_stream(it, 0, &s), 0) << name;
        archive_item_close(it);
        if (!s)
            return std::pair{id, int64_t{0}};
        const uint64_t size = archive_stream_get_size(s);
        int64_t differs = size == want.size() ? -1 : static_cast<int64_t>(size);
        buf_.resize(1 << 20);
        for (size_t done = 0; differs < 0 && done < size;) {
            const int got = archive_stream_read_simple(s, done, buf_.data(),
                                                       static_cast<uint32_t>(std::min<size_t>(size - done, buf_.size())));
            if (got <= 0) {
                ADD_FAILURE() << "read " << name << " at " << done << ": " << got;
                break;
            }
            if (std::memcmp(buf_.data(), want.data() + done, static_cast<size_t>(got)))
                differs = static_cast<int64_t>(done);
            done += static_cast<size_t>(got);
        }
        archive_stream_close(s);
        return std::pair{id, differs};
    }

    const std::vector<uint8_t> &bytes(const Data &d)
    {
        auto [it, fresh] = patterns_.try_emplace({d.seed, d.size});
        if (fresh)
            it->second = pattern(d.size, d.seed);
        return it->second;
    }

    void expect_view(const View &v, uint32_t slice)
    {
        static const std::vector<uint8_t> none;
        for (auto &n : kNames) {
            auto want = v.names.find(n);
            const Data d = want == v.names.end() ? Data{} : v.items.at(want->second);
            auto got = seen(n, slice, want == v.names.end() ? none : bytes(d));
            if (want == v.names.end()) {
                EXPECT_FALSE(got) << n << " in slice " << slice << " is item " << got->first;
                continue;
            }
            if (!got) {
                ADD_FAILURE() << n << " not found in slice " << slice;
                continue;
            }
            EXPECT_EQ(got->first, ids_.at(want->second)) << n << " in slice " << slice;
            EXPECT_EQ(got->second, -1) << n << " in slice " << slice << " differs from " << d.seed << "/" << d.size
                                       << " (at that byte, or its size)";
        }
    }

    void expect_all_views()
    {
        for (auto &[id, v] : m_.finished)
            expect_view(v, id);
        expect_view(m_.view(kNames), m_.current);
    }

    void begin(uint8_t type)
    {
        ASSERT_EQ(archive_slice_create(a_.get(), type), 0);
        const uint32_t parent = type == AR_SLICE_FULL ? 0 : type == AR_SLICE_INC ? m_.current : m_.last_full;
        m_.start = parent ? m_.finished.at(parent) : View{};
        m_.current = ar_slice_current_id(a_.get());
        if (type == AR_SLICE_FULL)
            m_.last_full = m_.current;
        m_.vers.clear();
        m_.items.clear();
    }

    // The item a name holds in the current slice, 0 when none.
    uint64_t item_id(const std::string &name)
    {
        ar_item *it = nullptr;
        ar_name n = nm(name);
        if (archive_item_query(a_.get(), &n, m_.current, &it) != 1)
            return 0;
        const uint64_t id = archive_item_get_info(it)->item_id;
        archive_item_close(it);
        return id;
    }

    // Runs one step on the engine and the model; the result the model
    // expects is checked.
    void step(const Op &o)
    {
        archive *a = a_.get();
        ar_name na = nm(o.a), nb = nm(o.b);
        const auto ia = m_.item_of(o.a), ib = m_.item_of(o.b);
        switch (o.kind) {
        case Kind::Put: {
            // As vaultctl's: writes of its 8 MiB buffer, the stream cut to the size.
            ASSERT_EQ(try_put(a, o.a, bytes(o.data), 8 << 20), 0);
            const uint64_t id = item_id(o.a);
            uint64_t item = ia ? *ia : m_.next_item++;
            if (ia) {
                EXPECT_EQ(id, ids_.at(item)) << "a put into a name holding an item";
            } else {
                for (auto &[k, known] : ids_)
                    EXPECT_NE(id, known) << "a new item takes the id of item " << k;
                ids_[item] = id;
            }
            m_.vers[o.a] = {item, false};
            m_.items[item] = o.data;
            break;
        }
        case Kind::Remove:
            ASSERT_EQ(archive_item_del(a, &na, false), ia ? 0 : AR_ENOTFOUND);
            if (ia) {
                m_.vers[o.a] = {*ia, true};
                if (!m_.carried(*ia, kNames))
                    m_.items.erase(*ia);
            }
            break;
        case Kind::Rename:
        case Kind::Link: {
            const int want = !ib ? AR_ENOTFOUND : ia || o.a == o.b ? AR_EEXIST : 0;
            ASSERT_EQ(o.kind == Kind::Rename ? archive_item_rename(a, &na, &nb) : archive_item_link(a, &na, &nb), want);
            if (want)
                break;
            m_.vers[o.a] = {*ib, false};
            if (o.kind == Kind::Rename)
                m_.vers[o.b] = {*ib, true};
            break;
        }
        case Kind::Undo: {
            // As vaultctl's: the name opened as an existing item.
            ar_item *it = nullptr;
            ASSERT_EQ(archive_item_open(a, &na, 0, AR_ITEM_OPEN_RDWR, &it), ia ? 0 : AR_ENOTFOUND);
            if (!ia)
                break;
            EXPECT_EQ(archive_item_undo(it), 0);
            EXPECT_EQ(archive_item_close(it), 0);
            // The item's version of this slice goes, and each name that took
            // it in this slice goes back to the slice below, unless that holds
            // another item that another name took in this slice (a rename
            // moved it there): then it goes back to the removal.  A name that
            // carries it now and carried it below shares it by an older link.
            m_.items.erase(*ia);
            m_.vers.try_emplace(o.a, Ver{*ia, false});
            auto taken_here = [&](uint64_t item) {
                for (auto &n : kNames)
                    if (auto below = m_.start.names.find(n);
                        m_.item_of(n) == item && (below == m_.start.names.end() || below->second != item))
                        return true;
                return false;
            };
            std::vector<std::string> again;
            for (auto &[n, v] : m_.vers) {
                auto below = m_.start.names.find(n);
                if (v.item == *ia && below != m_.start.names.end() && below->second != *ia && taken_here(below->second))
                    again.push_back(n);
            }
            for (auto it = m_.vers.begin(); it != m_.vers.end();) {
                auto below = m_.start.names.find(it->first);
                if (it->second.item != *ia) {
                    ++it;
                } else if (std::find(again.begin(), again.end(), it->first) != again.end()) {
                    it->second = {below->second, true};
                    ++it;
                } else {
                    it = m_.vers.erase(it);
                }
            }
            break;
        }
        case Kind::Commit:
            ASSERT_EQ(archive_commit(a), 0);
            break;
        case Kind::Finish:
            ASSERT_EQ(archive_slice_finish(a), 0);
            m_.finished[m_.current] = m_.view(kNames);
            begin(o.next_type);
            break;
        case Kind::Compact: {
            const int rc = archive_compact(a);
            EXPECT_TRUE(rc == 0 || rc == AR_ENOCOMPACT) << rc;
            break;
        }
        case Kind::Reopen:
            ASSERT_EQ(archive_commit(a), 0);
            ASSERT_EQ(close_archive(a_), 0);
            open();
            ASSERT_EQ(ar_slice_current_id(a_.get()), m_.current);
            break;
        }
    }

    // The steps, every name read after each; then every check over the
    // archive as the last one left it.
    void run(const std::vector<Op> &ops, const std::string &what)
    {
        // Failures of this run: the test's recorded results grow by them.
        const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        auto sound = [&] {
            return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == before;
        };
        limit_ = std::make_unique<LimitDir>(dir(), 0, ~0ull, false);  // syncs taken as done: no crash here
        open();
        if (sound())
            begin(AR_SLICE_FULL);
        for (size_t i = 0; i < ops.size() && sound(); i++) {
            SCOPED_TRACE(what + ", step " + std::to_string(i + 1) + ": " + text_of(ops[i]));
            step(ops[i]);
            if (sound())
                ops[i].kind == Kind::Finish || ops[i].kind == Kind::Reopen ? expect_all_views()
                                                                           : expect_view(m_.view(kNames), m_.current);
        }
        if (sound()) {
            SCOPED_TRACE(what + ", at the end");
            EXPECT_EQ(archive_slice_finish(a_.get()), 0);
            m_.finished[m_.current] = m_.view(kNames);
            EXPECT_EQ(archive_commit(a_.get()), 0);
            EXPECT_EQ(close_archive(a_), 0);
            open();
            if (sound()) {
                expect_all_views();
                EXPECT_EQ(every_check(a_.get()), "");
                EXPECT_EQ(archive_validate_user_size(a_.get()), 0);
            }
        }
        if (!sound()) {
            std::string all;
            for (auto &o : ops)
                all += "\n  " + text_of(o);
            ADD_FAILURE() << what << ", " << GetParam().what << ": the steps were" << all;
        }
        a_.reset();
        limit_.reset();
        for (auto &f : std::filesystem::directory_iterator(tmp()))
            std::filesystem::remove_all(f.path());
        m_ = Model{};
        ids_.clear();
    }

    Handle a_;
    std::unique_ptr<LimitDir> limit_;
    Model m_;
    std::map<uint64_t, uint64_t> ids_;  // model item -> the engine's item id
    std::map<std::pair<uint32_t, size_t>, std::vector<uint8_t>> patterns_;
    std::vector<uint8_t> buf_;
};

Op op_put(const char *n, uint32_t seed, size_t size)
{
    return {Kind::Put, n, "", {seed, size}};
}
Op op_rename(const char *dst, const char *src)
{
    return {Kind::Rename, dst, src};
}
const Op kFinish{Kind::Finish, "", "", {}, AR_SLICE_INC};

// Named sequences first: a name renamed away, put again and undone is
// removed again (before, it named the renamed item beside the new name,
// and a later put through either changed both); a name that took another
// item by a rename goes back to its removal likewise; a name removed, put
// again and undone gets its item back, which no other name carries, or
// which a link of an earlier slice shares (not when a rename of this slice
// moved it to another name too).
TEST_P(ItemModel, NamedSequences)
{
    const struct {
        const char *what;
        std::vector<Op> ops;
    } rows[] = {
        {"rename, put, undo, put",
         {op_put("x", 1, 100000), kFinish, op_rename("y", "x"), op_put("x", 2, 50000), {Kind::Undo, "x"}, op_put("x", 3, 70000),
          kFinish, op_put("x", 4, 9000), op_put("y", 5, 4096)}},
        {"renamed away, then another item renamed in and undone",
         {op_put("x", 1, 100000), op_put("z", 2, 9000), kFinish, op_rename("y", "x"), op_rename("x", "z"), {Kind::Undo, "x"},
          op_put("x", 3, 4096), kFinish, op_put("y", 4, 70000)}},
        {"removed, put again, undone",
         {op_put("x", 1, 100000), kFinish, {Kind::Remove, "x"}, op_put("x", 2, 50000), {Kind::Commit}, {Kind::Undo, "x"},
          {Kind::Reopen}, op_put("x", 3, 4096), kFinish}},
        {"linked in an earlier slice, removed, put again, undone",
         {op_put("x", 1, 100000), op_put("y", 2, 9000), {Kind::Link, "z", "x"}, kFinish, {Kind::Remove, "x"}, {Kind::Reopen},
          op_put("x", 3, 50000), {Kind::Reopen}, {Kind::Undo, "x"}, {Kind::Reopen}, kFinish, op_put("z", 4, 4096)}},
        {"linked in an earlier slice, renamed away, put again, undone",
         {op_put("x", 1, 100000), {Kind::Link, "z", "x"}, kFinish, op_rename("y", "x"), op_put("x", 2, 50000), {Kind::Undo, "x"},
          op_put("x", 3, 4096), kFinish, op_put("y", 4, 70000), op_put("z", 5, 9000)}},
    };
    for (auto &r : rows)
        run(r.ops, r.what);
}

// Seeded random sequences; a failure names the seed and lists the steps.
// QUILLON_ITEM_MODEL_SEEDS="FIRST COUNT [STEPS]" runs other seeds (a
// longer search).
TEST_P(ItemModel, RandomSequences)
{
    uint32_t first = 1, count = 32, steps = 100;
    if (const char *env = std::getenv("QUILLON_ITEM_MODEL_SEEDS"))
        std::istringstream(env) >> first >> count >> steps;
    for (uint32_t seed = first; seed < first + count && !HasFailure(); seed++) {
        std::mt19937 rng(seed);
        std::vector<Op> ops;
        for (uint32_t i = 0; i < steps; i++)
            ops.push_back(random_op(rng));
        run(ops, "seed " + std::to_string(seed));
    }
}

INSTANTIATE_TEST_SUITE_P(Items, ItemModel,
                         ::testing::Values(Setting{"plain", 0, false}, Setting{"split", 1 << 18, false},
                                           Setting{"dedup", 0, true}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace item_model
