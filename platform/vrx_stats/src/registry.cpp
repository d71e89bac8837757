// The metrics registry, its OpenMetrics rendering, the built-in process
// metrics and the cloud request statistics object.
#include "registry.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vrx_stats {
namespace {

// Keeps families of counters and gauges with their labelled samples, and renders them as
// OpenMetrics text. Core::add validates a registration and then finds or creates its sample,
// Core::release undoes one registration, and Core::render refreshes the process metrics and walks
// the families; all three hold mu_ while they use the list. Sample values are changed through
// atomic operations without that lock. The extern "C" functions check for null handles, and those
// that build metrics or text turn exceptions into an empty result. The request statistics object
// registers its counters in the same Core and shares ownership of it, so it can outlive the
// registry handle.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Colons are allowed here but not in label names; the underscore passes because is_alpha counts it
// as a letter.
bool valid_metric_name(std::string_view s) {
    if (s.empty() || !(is_alpha(s[0]) || s[0] == ':'))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == ':'; });
}

bool valid_label_name(std::string_view s) {
    // Prometheus reserves label names that start with two underscores for its own use.
    if (s.empty() || !is_alpha(s[0]) || s.starts_with("__"))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return is_alpha(c) || is_digit(c); });
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points past U+10FFFF. The exposition format is UTF-8, and one bad
// value would make the whole text unreadable.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len;
        uint32_t cp;
        if (b < 0x80) {
            ++i;
            // 0xc0 and 0xc1 could start only overlong two-byte forms, so they fall through to the
            // refusal below and two-byte results need no range check later.
            continue;
        } else if (b >= 0xc2 && b <= 0xdf) {
            len = 2, cp = b & 0x1f;
        } else if (b >= 0xe0 && b <= 0xef) {
            len = 3, cp = b & 0x0f;
        } else if (b >= 0xf0 && b <= 0xf4) {
            len = 4, cp = b & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, which also keeps the index i
        // + k in range.
        if (s.size() - i < len)
            return false;
        for (size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits: c3 a9 starts with 3 and becomes (3 << 6) |
            // 0x29 = 0xe9.
            cp = (cp << 6) | (c & 0x3f);
        }
        // The lead byte alone does not settle these cases: e0 80 80 decodes to 0, an overlong
        // form, and f4 90 80 80 to 0x110000, past the last code point.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += len;
    }
    return true;
}

// Escaping shared by label values and help texts.
void append_escaped(std::string &out, std::string_view s) {
    // A raw newline would end the output line early, and a raw quote would end the label value.
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
}

// The name on the sample lines, as opposed to the family name on the TYPE and HELP lines: counter
// "req" is sampled as "req_total".
std::string sample_name(const Family &f) {
    return f.kind == Kind::counter ? f.name + "_total" : f.name;
}

// Renders a validated label set; false for a bad or repeated label name or a
// value that is not UTF-8.
bool render_labels(const vrx_stats_label *labels, size_t n, std::string &out) {
    // Without labels out is left alone, so the caller passes an empty string. On false it may hold
    // a half-built set and must be dropped.
    if (n == 0)
        return true;
    if (labels == nullptr)
        return false;
    out = "{";
    for (size_t i = 0; i < n; ++i) {
        const vrx_stats_label &l = labels[i];
        if (l.name == nullptr || l.value == nullptr || !valid_label_name(l.name) || !valid_utf8(l.value))
            return false;
        for (size_t j = 0; j < i; ++j)
            if (std::strcmp(labels[j].name, l.name) == 0)
                return false;
        if (i)
            out += ',';
        out += l.name;
        // One label kind with value get renders as {kind="get"}. Core::add also uses this text as
        // the sample's identity within its family.
        out += "=\"";
        append_escaped(out, l.value);
        out += '"';
    }
    out += '}';
    return true;
}

// Reads a small /proc file; false when it cannot be read.
bool read_small_file(const char *path, std::string &out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One read of up to 4095 bytes; an empty result counts as a failure.
    std::array<char, 4096> buf;
    ssize_t n;
    do
        n = ::read(fd, buf.data(), buf.size() - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return false;
    out.assign(buf.data(), static_cast<size_t>(n));
    return true;
}

// Fields of /proc/self/stat after the command name; the name itself may hold
// spaces and parentheses, so the split starts after its last ')'.
bool read_cpu_seconds(double &seconds) {
    std::string s;
    if (!read_small_file("/proc/self/stat", s))
        return false;
    // For "12 (a) b) S 1" the search from the end finds the ')' just before the state field; a
    // search from the front would stop inside the name.
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return false;
    const char *p = s.c_str() + close + 1;
    unsigned long long ticks[2];
    // state is field 3; utime and stime are fields 14 and 15.
    for (int field = 3; field <= 15; ++field) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            return false;
        if (field >= 14) {
            char *end;
            errno = 0;
            // Fields 14 and 15 land in ticks[0] and ticks[1]; the earlier fields are skipped as
            // text because the state is a letter.
            ticks[field - 14] = std::strtoull(p, &end, 10);
            if (end == p || errno)
                return false;
            p = end;
        } else {
            while (*p && *p != ' ')
                ++p;
        }
    }
    long hz = sysconf(_SC_CLK_TCK);
    if (hz <= 0)
        return false;
    // With 100 ticks a second, 250 user and 50 system ticks give 3 seconds.
    seconds = static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(hz);
    return true;
}

bool read_resident_bytes(double &bytes) {
    std::string s;
    if (!read_small_file("/proc/self/statm", s))
        return false;
    unsigned long long size, resident;
    // The second number is the resident size in pages: 2500 pages of 4096 bytes make 10,240,000
    // bytes.
    if (std::sscanf(s.c_str(), "%llu %llu", &size, &resident) != 2)
        return false;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return false;
    bytes = static_cast<double>(resident) * static_cast<double>(page);
    return true;
}

bool read_open_fds(double &count) {
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return false;
    int self = ::dirfd(d);
    unsigned long n = 0;
    while (const dirent *e = ::readdir(d)) {
        // Passes over "." and "..", which are not descriptors.
        if (e->d_name[0] == '.')
            continue;
        if (std::atoi(e->d_name) != self)  // the listing's own descriptor
            ++n;
    }
    ::closedir(d);
    count = static_cast<double>(n);
    return true;
}

}  // namespace

std::string format_value(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[40];
    // Whole numbers below 1e15 print without exponent or fraction, 42 as "42". The others get 17
    // significant digits, enough to read back the same double, so 0.1 prints as
    // 0.10000000000000001.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

vrx_stats_metric *Core::add(Kind kind, std::string_view name, std::string_view help,
                            const vrx_stats_label *labels, size_t nlabels) {
    // sample_name adds "_total" to a counter, so a name that already has it would end up with the
    // suffix twice.
    if (!valid_metric_name(name) || (kind == Kind::counter && name.ends_with("_total")))
        return nullptr;
    std::string rendered;
    if (!render_labels(labels, nlabels, rendered))
        return nullptr;

    std::lock_guard lk(mu_);
    Family *family = nullptr;
    Family probe{std::string(name), std::string(help), kind, {}};
    const std::string probe_sample = sample_name(probe);
    for (auto &f : families_) {
        if (f->name == name) {
            if (f->kind != kind)
                return nullptr;
            family = f.get();
            // Stopping early is fine: this family passed the clash check below when it was
            // created, and later families were checked against it.
            break;
        }
        // Another family's sample lines would carry the same name.
        const std::string other = sample_name(*f);
        // With a gauge "req_total" present, a new counter "req" is refused because both would
        // write req_total lines; the reverse order is caught as well.
        if (other == probe_sample || other == probe.name || f->name == probe_sample)
            return nullptr;
    }
    if (family == nullptr) {
        // Families and samples sit behind unique_ptr, so the family pointer in a sample and the
        // handles given out stay valid when the vectors grow.
        families_.push_back(std::make_unique<Family>(std::move(probe)));
        family = families_.back().get();
    }
    for (auto &s : family->samples) {
        if (s->labels == rendered) {
            // The caller shares the existing sample, and each successful add needs its own
            // release: after two adds the first release leaves the sample in the output.
            ++s->refs;
            return s.get();
        }
    }
    auto sample = std::make_unique<vrx_stats_metric>();
    sample->family = family;
    sample->labels = std::move(rendered);
    sample->refs = 1;
    family->samples.push_back(std::move(sample));
    return family->samples.back().get();
}

void Core::release(vrx_stats_metric *m) {
    std::lock_guard lk(mu_);
    // Look the pointer up before touching it: a stray handle is ignored.
    for (auto fit = families_.begin(); fit != families_.end(); ++fit) {
        auto &samples = (*fit)->samples;
        auto sit = std::find_if(samples.begin(), samples.end(), [m](auto &s) { return s.get() == m; });
        if (sit == samples.end())
            continue;
        if (--m->refs == 0) {
            samples.erase(sit);
            // An empty family goes too, which drops its TYPE and HELP lines and frees the name for
            // another kind. The erase spoils the loop's iterators, hence the return right after.
            if (samples.empty())
                families_.erase(fit);
        }
        return;
    }
}

void Core::enable_builtin() {
    // add takes mu_ itself, so mu_ cannot be held across the three calls; builtin_mu_ covers that
    // gap and stops two callers from both registering.
    std::lock_guard once(builtin_mu_);
    {
        std::lock_guard lk(mu_);
        if (cpu_ != nullptr || rss_ != nullptr || fds_ != nullptr)
            return;
    }
    auto *cpu = add(Kind::counter, "process_cpu_seconds", "Total user and system CPU time spent in seconds.", nullptr, 0);
    auto *rss = add(Kind::gauge, "process_resident_memory_bytes", "Resident memory size in bytes.", nullptr, 0);
    auto *fds = add(Kind::gauge, "process_open_fds", "Number of open file descriptors.", nullptr, 0);
    std::lock_guard lk(mu_);
    // Set under mu_ because render reads these pointers under it. One that add refused stays null
    // and is skipped at collection.
    cpu_ = cpu;
    rss_ = rss;
    fds_ = fds;
}

// Runs with mu_ held by render. A failed read leaves the previous value in place. The CPU counter
// is stored rather than added to, since the kernel's figure is already a running total.
void Core::collect_builtin() {
    double v;
    if (cpu_ && read_cpu_seconds(v))
        cpu_->value.store(v);
    if (rss_ && read_resident_bytes(v))
        rss_->value.store(v);
    if (fds_ && read_open_fds(v))
        fds_->value.store(v);
}

std::string Core::render() {
    // Held for the whole text, so no family or sample can be freed during the walk; registrations
    // and releases wait until it is done.
    std::lock_guard lk(mu_);
    collect_builtin();
    std::string out;
    for (const auto &f : families_) {
        out += "# TYPE ";
        out += f->name;
        out += f->kind == Kind::counter ? " counter\n" : " gauge\n";
        if (!f->help.empty()) {
            out += "# HELP ";
            out += f->name;
            out += ' ';
            append_escaped(out, f->help);
            out += '\n';
        }
        const std::string name = sample_name(*f);
        for (const auto &s : f->samples) {
            out += name;
            out += s->labels;
            out += ' ';
            out += format_value(s->value.load());
            out += '\n';
        }
    }
    // OpenMetrics requires this end marker; it also means that a rendered text is never empty.
    out += "# EOF\n";
    return out;
}

}  // namespace vrx_stats

using vrx_stats::Kind;

struct zolt_ereq_stat {
    // The order must match enum zolt_ereq_kind, whose values index this list and the two arrays
    // sized by it.
    static constexpr std::array<const char *, 6> kinds{"get", "put", "head", "delete", "list", "other"};

    std::atomic<unsigned> refs{1};
    // Keeps the metrics alive after vrx_prometheus_free, so that later adds and the destructor's
    // releases still have a registry to work on.
    std::shared_ptr<vrx_stats::Core> core;
    std::array<vrx_stats_metric *, kinds.size()> requests{};
    std::array<vrx_stats_metric *, kinds.size()> errors{};
    vrx_stats_metric *sent = nullptr;
    vrx_stats_metric *received = nullptr;

    // Entries can be null while the object is partly built; callers check for that.
    std::vector<vrx_stats_metric *> all() const {
        std::vector<vrx_stats_metric *> v(requests.begin(), requests.end());
        v.insert(v.end(), errors.begin(), errors.end());
        v.push_back(sent);
        v.push_back(received);
        return v;
    }
    // Also undoes a zolt_ereq_stat_alloc that fails halfway, giving back the registrations made so
    // far.
    ~zolt_ereq_stat() {
        for (vrx_stats_metric *m : all())
            if (m)
                core->release(m);
    }
};

extern "C" {

void vrx_stats_enable_builtin(vrx_prometheus *reg) {
    if (reg == nullptr)
        return;
    try {
        reg->core->enable_builtin();
    } catch (...) {
    }
}

size_t vrx_prometheus_format(vrx_prometheus *reg, char *buf, size_t size) {
    if (reg == nullptr)
        return 0;
    try {
        const std::string text = reg->core->render();
        if (buf != nullptr && size > 0) {
            // Leaves room for the NUL: with size 8 and a text of 20 bytes, 7 are copied and 20 is
            // returned. A null buf or size 0 just measures.
            size_t n = std::min(size - 1, text.size());
            std::memcpy(buf, text.data(), n);
            buf[n] = '\0';
        }
        return text.size();
    } catch (...) {
        return 0;
    }
}

static vrx_stats_metric *metric_new(Kind kind, vrx_prometheus *reg, const char *name, const char *help,
                                    const vrx_stats_label *labels, size_t nlabels) {
    if (reg == nullptr || name == nullptr)
        return nullptr;
    try {
        // A null help becomes an empty one, for which render writes no HELP line.
        return reg->core->add(kind, name, help ? help : "", labels, nlabels);
    } catch (...) {
        return nullptr;
    }
}

vrx_stats_metric *vrx_stats_counter_new(vrx_prometheus *reg, const char *name, const char *help,
                                        const vrx_stats_label *labels, size_t nlabels) {
    return metric_new(Kind::counter, reg, name, help, labels, nlabels);
}

vrx_stats_metric *vrx_stats_gauge_new(vrx_prometheus *reg, const char *name, const char *help,
                                      const vrx_stats_label *labels, size_t nlabels) {
    return metric_new(Kind::gauge, reg, name, help, labels, nlabels);
}

void vrx_stats_metric_release(vrx_prometheus *reg, vrx_stats_metric *m) {
    if (reg != nullptr && m != nullptr)
        reg->core->release(m);
}

void vrx_stats_counter_add(vrx_stats_metric *m, double amount) {
    // Infinity is refused too: once added, it would swallow all later amounts.
    if (m == nullptr || !std::isfinite(amount) || amount < 0)
        return;
    m->value.fetch_add(amount);
}

void vrx_stats_gauge_set(vrx_stats_metric *m, double value) {
    if (m != nullptr)
        m->value.store(value);
}

double vrx_stats_metric_value(const vrx_stats_metric *m) {
    return m ? m->value.load() : 0.0;
}

struct zolt_ereq_stat *zolt_ereq_stat_alloc(vrx_prometheus *reg) {
    if (reg == nullptr)
        return nullptr;
    try {
        // The unique_ptr owns the object until release() below, so an early return or an exception
        // runs the destructor.
        auto st = std::make_unique<zolt_ereq_stat>();
        st->core = reg->core;
        auto &core = *st->core;
        for (size_t i = 0; i < zolt_ereq_stat::kinds.size(); ++i) {
            const vrx_stats_label kind{"kind", zolt_ereq_stat::kinds[i]};
            // A second object on the same registry gets these same samples with a higher count, so
            // the requests of both add up in one set of figures.
            st->requests[i] = core.add(Kind::counter, "zolt_ereq_requests", "Cloud gateway requests by kind.", &kind, 1);
            st->errors[i] = core.add(Kind::counter, "zolt_ereq_errors", "Failed cloud gateway requests by kind.", &kind, 1);
        }
        const vrx_stats_label sent{"direction", "sent"}, received{"direction", "received"};
        st->sent = core.add(Kind::counter, "zolt_ereq_bytes", "Cloud gateway payload bytes.", &sent, 1);
        st->received = core.add(Kind::counter, "zolt_ereq_bytes", "Cloud gateway payload bytes.", &received, 1);
        for (vrx_stats_metric *m : st->all())
            if (m == nullptr)  // a caller's metric already holds one of these names
                return nullptr;
        return st.release();
    } catch (...) {
        return nullptr;
    }
}

void zolt_ereq_stat_add(struct zolt_ereq_stat *st, enum zolt_ereq_kind kind, int failed, uint64_t bytes_sent,
                        uint64_t bytes_received) {
    if (st == nullptr)
        return;
    // As size_t a negative kind turns into a huge number, so one comparison catches both ends: 9
    // and -1 are both counted as other.
    size_t i = static_cast<size_t>(kind);
    if (i >= zolt_ereq_stat::kinds.size())
        i = ZOLT_EREQ_OTHER;
    vrx_stats_counter_add(st->requests[i], 1);
    // A failed request counts in both families, so errors are a subset of requests.
    if (failed)
        vrx_stats_counter_add(st->errors[i], 1);
    // A double holds whole numbers exactly up to 2^53; larger byte counts are rounded.
    vrx_stats_counter_add(st->sent, static_cast<double>(bytes_sent));
    vrx_stats_counter_add(st->received, static_cast<double>(bytes_received));
}

struct zolt_ereq_stat *zolt_ereq_stat_ref(struct zolt_ereq_stat *st) {
    // Relaxed order is enough because the caller already holds a reference, so the count cannot
    // reach zero meanwhile.
    if (st != nullptr)
        st->refs.fetch_add(1, std::memory_order_relaxed);
    return st;
}

void msr_stat_free(struct zolt_ereq_stat *st) {
    // Acquire-release order makes the other holders' earlier work on the object visible to the
    // thread that deletes it.
    if (st != nullptr && st->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete st;
}

}  // extern "C"
