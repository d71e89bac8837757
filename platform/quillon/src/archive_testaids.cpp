// Test aids: the fault-injection table (QUILLON_FAULTS) and the fixture
// builder.  Both are inert unless a test asks for them.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "archive_engine.hpp"

using namespace qln;

namespace {

// Injects failures into the library and builds archives from scripts. fault_check reads the
// environment on each call, parses the text into a shared table when it has changed, counts the
// call under its operation name and, if an entry covers that count, waits, kills the process or
// returns the entry's code. ar_fixture_build opens an archive in rewrite mode, feeds a script to
// fixture_line one line at a time, stops at the first failure and closes the archive. The other
// ar_fixture_ functions adjust limits and counters directly on a handle.
struct Fault {
    std::string op;
    uint64_t nth = 1;
    int code = 0;
    uint64_t times = 1;
    uint64_t delay_ms = 0;
    bool kill = false;  // the process dies there, as by a crash
};

struct FaultTable {
    std::string text;
    std::vector<Fault> faults;
    // Operations that no entry names are counted too; a new key starts at zero, so its first call
    // is number 1.
    std::map<std::string, uint64_t> calls;
};

// Entries are op:nth:code[:times[:delay_ms]], separated by semicolons. For example,
// "read:3:-5:2:20" makes calls 3 and 4 of read return -5 after 20 ms each. An entry with fewer
// than three fields, an empty op or an nth of 0 is skipped silently. The caller owns the table.
FaultTable *parse_faults(const char *env)
{
    auto *tab = new FaultTable();
    tab->text = env;
    std::stringstream all(env);
    std::string entry;
    while (std::getline(all, entry, ';')) {
        std::stringstream es(entry);
        std::string f[5];
        int n = 0;
        while (n < 5 && std::getline(es, f[n], ':'))
            n++;
        if (n < 3 || f[0].empty())
            continue;
        Fault x;
        x.op = f[0];
        x.nth = std::strtoull(f[1].c_str(), nullptr, 10);
        // The word kill is not a number, so the conversion of the same field leaves code at 0.
        x.kill = f[2] == "kill";
        x.code = static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10));
        if (n > 3)
            x.times = std::strtoull(f[3].c_str(), nullptr, 10);
        if (n > 4)
            x.delay_ms = std::strtoull(f[4].c_str(), nullptr, 10);
        if (x.nth)
            tab->faults.push_back(x);
    }
    return tab;
}

// Guards the table pointer as well as the counters, since any call may replace the table.
std::mutex g_fault_mu;
std::unique_ptr<FaultTable> g_faults;

// Sleeps in short steps so that a cancel ends the wait; inside a coroutine
// the loop keeps running meanwhile.
int fault_delay(uint64_t ms, const std::atomic<int> *cancel)
{
    while (ms) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return AR_ECANCELED;
        // A wait of 12 ms runs as 5, 5 and 2; ms falls by the step asked for, whatever the wait
        // leaves in its argument.
        uint64_t step = std::min<uint64_t>(ms, 5), left = step;
        vrx_co_wait_timeout(&left);  // a plain sleep outside the loop
        ms -= step;
    }
    // Catches a cancel that arrived during the last step.
    return cancel && cancel->load(std::memory_order_relaxed) ? AR_ECANCELED : 0;
}

}  // namespace

namespace qln {

// Damage lines of the fixture builder (archive_damage.cpp): 1 when cmd is
// not one.
int fixture_damage(archive *a, const std::string &cmd, std::istringstream &in);

// Returns 0 when no entry applies. A cancel during the delay takes precedence over both the kill
// and the code.
int fault_check(const char *op, const std::atomic<int> *cancel)
{
    const char *env = std::getenv("QUILLON_FAULTS");
    if (!env || !*env)
        return 0;
    int code = 0;
    uint64_t delay = 0;
    bool kill = false;
    {
        // A changed table starts counting afresh.
        std::lock_guard<std::mutex> g(g_fault_mu);
        if (!g_faults || g_faults->text != env)
            g_faults.reset(parse_faults(env));
        uint64_t n = ++g_faults->calls[op];
        // The first matching entry in the order of the text wins. With nth 3 and times 2 the
        // window is calls 3 and 4.
        for (auto &f : g_faults->faults)
            if (f.op == op && n >= f.nth && n < f.nth + f.times) {
                code = f.code;
                delay = f.delay_ms;
                kill = f.kill;
                break;
            }
    }
    // The entry's values were copied out, so the wait runs without the mutex and does not hold up
    // checks on other threads.
    if (delay)
        if (int rc = fault_delay(delay, cancel))
            return rc;
    // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up.
    if (kill)
        raise(SIGKILL);
    return code;
}

}  // namespace qln

// ---- fixture builder -------------------------------------------------------

namespace {

// A stateless one-to-one scramble of 64 bits: the same input gives the same output, so fixture
// bytes can be computed at any offset without their predecessors.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

struct Closer {
    archive *a;
    ~Closer()
    {
        if (a->opened)
            archive_close(a, nullptr);
        archive_free(a);
    }
};

// Creates the item if needed. When the stream fails after the item has opened, the item stays open
// and the caller must close it; a null s asks for no stream.
int fixture_item(archive *a, const std::string &name, ar_item **item, ar_stream **s)
{
    ar_name n{name.data(), name.size()};
    int rc = archive_item_open(a, &n, 0, AR_ITEM_OPEN_CREATE | AR_ITEM_OPEN_RDWR, item);
    if (!rc && s)
        rc = archive_item_get_write_stream(*item, 0, s);
    return rc;
}

// Removes only the segment's own entry: the item's extents go on naming it, which is the damage
// wanted. A missing name, stream 0 or extent gives AR_ENOTFOUND, unless a lookup reported its own
// error.
int drop_segment(archive *a, const std::string &name)
{
    const uint32_t last = resolve_slice(a, AR_SLICE_LAST);
    const NameVer *nv = nullptr;
    if (int rc = name_at(a, name, last, &nv))
        return rc;
    int err = 0;
    Content *c = nv ? content_at(a, nv->item_id, last, nullptr, &err) : nullptr;
    // Without content the iterator is a default one that belongs to no map; the test below looks
    // at c first, so it is never compared.
    auto sd = c ? c->streams.find(0) : decltype(c->streams.end()){};
    if (!c || sd == c->streams.end() || sd->second.ext.empty())
        return err ? err : AR_ENOTFOUND;
    const uint64_t id = sd->second.ext.begin()->second.seg;
    if (!seg_find(a, id, &err))
        return err ? err : AR_ENOTFOUND;
    a->st.segs.erase(id);
    // The id is marked although its entry is gone, because the removal itself is the change.
    a->dirty_segs.insert(id);
    a->dirty = true;
    return 0;
}

int set_notary_item(archive *a, const std::string &name, uint64_t notary_id)
{
    const NameVer *nv = nullptr;
    if (int rc = name_at(a, name, resolve_slice(a, AR_SLICE_LAST), &nv))
        return rc;
    int err = 0;
    Content *c = nv ? content_for_write(a, nv->item_id, &err) : nullptr;
    if (!c)
        return err ? err : AR_ENOTFOUND;
    c->notary_item_id = notary_id;
    mark_item(a, nv->item_id);
    return 0;
}

// Runs one script line: a command word, then for most commands a name and arguments. Blank lines
// and those starting with # succeed without effect. Commands that take no name must be handled
// before the name is read.
int fixture_line(archive *a, const std::string &line, std::set<std::string> &incomplete)
{
    std::istringstream in(line);
    std::string cmd, name, arg2;
    in >> cmd;
    if (cmd.empty() || cmd[0] == '#')
        return 0;
    if (cmd == "slice") {
        std::string t;
        in >> t;
        uint8_t type = t == "full" ? 1 : t == "inc" ? 2 : t == "diff" ? 3 : 0;
        return archive_slice_create(a, type);
    }
    if (cmd == "finish")
        return archive_slice_finish(a);
    if (cmd == "commit")
        return archive_commit(a);
    if (cmd == "state") {  // commits write the state record at that version (3: no running figures)
        uint32_t v = 0;
        in >> v;
        if (v != 3)
            return AR_EINVAL;
        a->state_without_figures = true;
        return 0;
    }
    // A result of 1 means the command is not a damage line and the search goes on; any other
    // result is final.
    if (int rc = fixture_damage(a, cmd, in); rc != 1)
        return rc;
    in >> name;
    if (name.empty())
        return AR_EINVAL;
    if (cmd == "rm") {
        ar_name n{name.data(), name.size()};
        return archive_item_del(a, &n, false);
    }
    if (cmd == "link") {
        in >> arg2;
        ar_name d{name.data(), name.size()}, s{arg2.data(), arg2.size()};
        return archive_item_link(a, &d, &s);
    }
    if (cmd == "incomplete") {
        // Affects only later lines, and for the rest of the script, as names are not taken out
        // again.
        incomplete.insert(name);
        return 0;
    }
    if (cmd == "drop-segment")  // the segment map loses the segment of the item's first extent
        return drop_segment(a, name);
    if (cmd == "notary") {  // the item's version in the current slice was notarized as that notary item
        in >> arg2;
        return set_notary_item(a, name, std::strtoull(arg2.c_str(), nullptr, 10));
    }
    if (cmd == "skew-unused") {  // the stored unused counter is off by NAME bytes
        ar_fixture_skew_space(a, static_cast<int64_t>(std::strtoll(name.c_str(), nullptr, 10)), 0);
        return 0;
    }
    ar_item *item = nullptr;
    ar_stream *s = nullptr;
    int rc = fixture_item(a, name, &item, cmd == "uval" ? nullptr : &s);
    if (!rc && cmd == "put") {
        uint64_t size = 0, seed = 0;
        in >> size >> seed;
        // Content goes out in pieces of 1 MiB: a put of 2621440 bytes makes two full writes and
        // one of 524288.
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t off = 0; !rc && off < size; off += buf.size()) {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(buf.size(), size - off));
            for (uint32_t i = 0; i < n; i++)
                buf[i] = ar_fixture_byte(static_cast<uint32_t>(seed), off + i);
            rc = archive_stream_write(s, off, buf.data(), n, 0);
        }
        // Cuts off what a longer earlier version had past size, and does all the work when size is
        // 0.
        if (!rc)
            rc = archive_stream_truncate(s, size);
    } else if (!rc && cmd == "hole") {
        uint64_t off = 0, len = 0;
        in >> off >> len;
        rc = archive_stream_punch_hole(s, off, len);
    } else if (!rc && cmd == "size") {
        uint64_t size = 0;
        in >> size;
        rc = archive_stream_truncate(s, size);
    } else if (!rc && cmd == "uval") {
        std::string text;
        // Takes the rest of the line, inner blanks included, after skipping the blanks before it.
        std::getline(in >> std::ws, text);
        rc = archive_item_set_user_value(item, ar_buf{text.data(), text.size()});
    } else if (!rc && cmd != "put" && cmd != "hole" && cmd != "size") {
        rc = AR_EINVAL;
    }
    // The stream is closed before the item is completed, so a failed close keeps the item from
    // being marked complete. The first error is the one returned.
    if (s) {
        int crc = archive_stream_close(s);
        rc = rc ? rc : crc;
    }
    if (item) {
        if (!rc && !incomplete.count(name))
            rc = archive_item_complete(item);
        int crc = archive_item_close(item);
        rc = rc ? rc : crc;
    }
    return rc;
}

}  // namespace

extern "C" {

void ar_fixture_set_index_limit(archive *a, uint64_t bytes)
{
    if (a)
        a->index_limit = bytes;
}

void ar_fixture_set_segment_max(archive *a, uint32_t bytes)
{
    // A request of 0 becomes one page.
    if (a)
        a->seg_write = std::clamp<uint32_t>(bytes, kPage, kSegMax);
}

void ar_fixture_set_chunk_helpers(archive *a, int helpers)
{
    if (!a)
        return;
    a->workers.reset();
    a->chunk_helpers = std::clamp(helpers, -1, 8);
}

uint64_t ar_fixture_last_commit_pages(archive *a)
{
    return a ? a->last_commit_pages : 0;
}

void ar_fixture_skew_space(archive *a, int64_t unused, int64_t deallocated)
{
    if (!a)
        return;
    // Skews add up over calls. The cast lets a negative amount wrap, so -4096 lowers the sum by
    // 4096.
    a->st.unused_skew += static_cast<uint64_t>(unused);
    a->st.dealloc_skew += static_cast<uint64_t>(deallocated);
    a->dirty = true;
}

uint8_t ar_fixture_byte(uint32_t seed, uint64_t offset)
{
    // Each scrambled word supplies eight bytes: offset 13 takes byte 5 of word 1. Only the low 24
    // bits of the seed survive the shift, so seeds that agree in them give the same content.
    return static_cast<uint8_t>(mix((uint64_t{seed} << 40) ^ (offset >> 3)) >> ((offset & 7) * 8));
}

int ar_fixture_build(ar_io_dir *dir, const char *name, const char *script, ar_error *err)
{
    if (!dir || !name || !script)
        return AR_EINVAL;
    Closer c{archive_alloc()};
    int rc = archive_open(c.a, dir, name, AR_MODE_REWRITE, err);
    if (rc)
        return rc;
    std::istringstream in(script);
    std::string line;
    std::set<std::string> incomplete;
    int lineno = 0;
    // A format line only records the version, so it may stand anywhere in the script and the last
    // one counts.
    uint32_t format = qln::kFormatVersion;
    while (std::getline(in, line)) {
        lineno++;
        std::istringstream words(line);
        std::string word;
        if (words >> word && word == "format") {
            words >> format;
            rc = format == qln::kFormatVersion || format == qln::kFormatPrevious ||
                         format == qln::kFormatNameMap - 1
                     ? 0
                     : AR_EINVAL;
        } else {
            rc = fixture_line(c.a, line, incomplete);
        }
        if (rc != 0) {
            ar_error_set(err, rc, AR_ERROR_KIND_ARCHIVE, "fixture", name, "line %d: %s", lineno, ar_strerror(rc));
            return rc;
        }
    }
    // Comes after all lines, because it rewrites every tree whole in one commit.
    if (format != qln::kFormatVersion && (rc = qln::write_previous_format(c.a, format)) != 0) {
        ar_error_set(err, rc, AR_ERROR_KIND_ARCHIVE, "fixture", name, "format %u: %s", format, ar_strerror(rc));
        return rc;
    }
    // Closed here rather than left to Closer, which would drop the error.
    return archive_close(c.a, err);
}

}  // extern "C"
