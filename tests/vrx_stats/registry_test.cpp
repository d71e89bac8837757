/*
 * Tests what callers can rely on in the registry: which names and labels it accepts, how
 * registrations are counted, how values change and what the rendered text looks like. Most tests
 * register metrics, change them, render the registry and feed the text to the strict parser, so a
 * malformed line fails even where no exact text is compared. The request statistics tests add a
 * second layer of ownership, where several holders share samples and a reference may outlive the
 * registry.
 */
#include "openmetrics.h"
#include "stats_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Defined in a unit compiled as C, so C linkage is needed for the linker to find the name.
extern "C" int vrx_stats_c_check(void);

namespace {

TEST(VrxStatsRegistry, RendersFamiliesLabelsAndEscapes) {
    Registry reg = make_registry();
    // The second value holds a quote, a backslash and a newline, the three characters that have to
    // be escaped in label values.
    const vrx_stats_label get[] = {{"op", "get"}, {"path", "a\"b\\c\nd"}};
    const vrx_stats_label put[] = {{"op", "put"}, {"path", "x"}};
    vrx_stats_metric *c1 = vrx_stats_counter_new(reg.get(), "vault_ops", "Ops \"done\"\nso far.", get, 2);
    // Joins the family created above; the first registration's help text stays and this one is
    // dropped.
    vrx_stats_metric *c2 = vrx_stats_counter_new(reg.get(), "vault_ops", "ignored", put, 2);
    // With null help the family gets no HELP line, as the expected text shows.
    vrx_stats_metric *g = vrx_stats_gauge_new(reg.get(), "vault_temp", nullptr, nullptr, 0);
    ASSERT_TRUE(c1 && c2 && g);
    vrx_stats_counter_add(c1, 3);
    vrx_stats_counter_add(c2, 0.5);
    vrx_stats_gauge_set(g, -2);

    EXPECT_EQ(render(reg.get()),
              "# TYPE vault_ops counter\n"
              "# HELP vault_ops Ops \\\"done\\\"\\nso far.\n"
              "vault_ops_total{op=\"get\",path=\"a\\\"b\\\\c\\nd\"} 3\n"
              "vault_ops_total{op=\"put\",path=\"x\"} 0.5\n"
              "# TYPE vault_temp gauge\n"
              "vault_temp -2\n"
              "# EOF\n");
    OpenMetrics om = parse_openmetrics(render(reg.get()));
    ASSERT_TRUE(om.ok) << om.error;
    // The parser undoes the escapes, so this must equal the text given at registration.
    EXPECT_EQ(om.help["vault_ops"], "Ops \"done\"\nso far.");
}

TEST(VrxStatsRegistry, RegistrationRules) {
    Registry reg = make_registry();
    vrx_prometheus *r = reg.get();
    const vrx_stats_label ok{"a", "1"};
    const vrx_stats_label twice[] = {{"a", "1"}, {"a", "2"}};
    const vrx_stats_label reserved{"__name", "x"};
    const vrx_stats_label bad_name{"a-b", "x"};
    const vrx_stats_label no_value{"a", nullptr};
    // Values must be UTF-8: a stray byte, a cut sequence, an overlong form, a surrogate.
    const vrx_stats_label not_utf8[] = {{"a", "\xff"}, {"a", "x\xc3"}, {"a", "\xc0\xaf"}, {"a", "\xed\xa0\x80"}};
    // Valid sequences of two and four bytes, to show that the check does not simply refuse all
    // that is not ASCII.
    const vrx_stats_label utf8{"a", "caf\xc3\xa9 \xf0\x9f\x92\xbe"};
    EXPECT_NE(vrx_stats_counter_new(r, "names", "h", &utf8, 1), nullptr);

    vrx_stats_metric *a = vrx_stats_counter_new(r, "reqs", "h", &ok, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(vrx_stats_counter_new(r, "reqs", "other help", &ok, 1), a) << "same name and labels: same metric";
    // Other labels in the same family make a separate metric.
    EXPECT_NE(vrx_stats_counter_new(r, "reqs", "h", nullptr, 0), a);

    // counter picks the function that gets the arguments; each call must return null.
    struct Case {
        bool counter;
        const char *name;
        const vrx_stats_label *labels;
        size_t n;
    } const rejected[] = {
        {true, "", nullptr, 0},         {true, "1abc", nullptr, 0},    {true, "a-b", nullptr, 0},
        {true, "x_total", nullptr, 0},  {true, nullptr, nullptr, 0},   {true, "m", twice, 2},
        {true, "m", &reserved, 1},      {true, "m", &bad_name, 1},     {true, "m", &no_value, 1},
        {true, "m", nullptr, 1},        {false, "reqs", nullptr, 0},   {false, "reqs_total", nullptr, 0},
        {true, "m", &not_utf8[0], 1},   {true, "m", &not_utf8[1], 1},  {true, "m", &not_utf8[2], 1},
        {false, "g", &not_utf8[3], 1},
    };
    for (const Case &c : rejected) {
        vrx_stats_metric *m = c.counter ? vrx_stats_counter_new(r, c.name, "h", c.labels, c.n)
                                        : vrx_stats_gauge_new(r, c.name, "h", c.labels, c.n);
        EXPECT_EQ(m, nullptr) << (c.name ? c.name : "(null)");
    }
    // A gauge whose name a counter's sample already uses, and the reverse.
    ASSERT_NE(vrx_stats_gauge_new(r, "depth_total", "h", nullptr, 0), nullptr);
    EXPECT_EQ(vrx_stats_counter_new(r, "depth", "h", nullptr, 0), nullptr);
    EXPECT_EQ(vrx_stats_counter_new(nullptr, "x", "h", nullptr, 0), nullptr);
    // None of the refused calls may leave anything behind that breaks the text.
    EXPECT_TRUE(parse_openmetrics(render(r)).ok);
}

TEST(VrxStatsRegistry, ReleaseDropsSampleWithLastRegistration) {
    Registry reg = make_registry();
    const vrx_stats_label l{"k", "v"};
    vrx_stats_metric *m = vrx_stats_gauge_new(reg.get(), "g", "h", &l, 1);
    // Registering the same name and labels again returns the same metric and counts one more
    // registration, so it takes two releases to remove the sample.
    ASSERT_EQ(vrx_stats_gauge_new(reg.get(), "g", "h", &l, 1), m);
    vrx_stats_metric_release(reg.get(), m);
    EXPECT_NE(render(reg.get()).find("g{k=\"v\"} 0"), std::string::npos);
    vrx_stats_metric_release(reg.get(), m);
    EXPECT_EQ(render(reg.get()), "# EOF\n") << "the empty family goes too";
    int stray = 0;
    vrx_stats_metric_release(reg.get(), reinterpret_cast<vrx_stats_metric *>(&stray));  // ignored
}

TEST(VrxStatsRegistry, CountersOnlyGrowGaugesTakeAnything) {
    Registry reg = make_registry();
    vrx_stats_metric *c = vrx_stats_counter_new(reg.get(), "c", "h", nullptr, 0);
    vrx_stats_metric *g = vrx_stats_gauge_new(reg.get(), "g", "h", nullptr, 0);
    vrx_stats_counter_add(c, 2);
    // A negative, undefined or infinite amount is dropped, and the counter stays at 2.
    for (double bad : {-1.0, double(NAN), double(INFINITY)})
        vrx_stats_counter_add(c, bad);
    EXPECT_EQ(vrx_stats_metric_value(c), 2);
    vrx_stats_counter_add(c, 1e18);
    vrx_stats_gauge_set(g, NAN);
    OpenMetrics om = parse_openmetrics(render(reg.get()));
    ASSERT_TRUE(om.ok) << om.error;
    // Doubles near 1e18 are 128 apart, so both sides round to 1e18. The comparison shows that the
    // rendered number reads back exactly.
    EXPECT_EQ(om.samples["c_total"], 1e18 + 2);
    // NaN is unequal to itself, so a plain comparison would fail.
    EXPECT_TRUE(std::isnan(om.samples["g"]));
}

TEST(VrxStatsRegistry, ConcurrentAddsAreExact) {
    Registry reg = make_registry();
    vrx_stats_metric *c = vrx_stats_counter_new(reg.get(), "hits", "h", nullptr, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10000; ++i) {
                vrx_stats_counter_add(c, 1);
                if (i % 1000 == 0) {  // registrations and renders race with the adds
                    // Two of the four threads share each label value, so one may release the gauge
                    // while the other still has it registered.
                    const vrx_stats_label l{"t", t % 2 ? "odd" : "even"};
                    vrx_stats_metric *g = vrx_stats_gauge_new(reg.get(), "busy", "h", &l, 1);
                    vrx_stats_gauge_set(g, i);
                    const std::string text = render(reg.get());
                    OpenMetrics om = parse_openmetrics(text);
                    EXPECT_TRUE(om.ok) << om.error << "\n" << text;
                    vrx_stats_metric_release(reg.get(), g);
                }
            }
        });
    for (auto &t : threads)
        t.join();
    // Four threads add 1 ten thousand times each. A double holds 40000 exactly, so a single lost
    // add would show.
    EXPECT_EQ(vrx_stats_metric_value(c), 40000);
}

TEST(VrxStatsRegistry, FormatTruncatesLikeSnprintf) {
    Registry reg = make_registry();
    vrx_stats_gauge_new(reg.get(), "g", "h", nullptr, 0);
    const std::string full = render(reg.get());
    char small[8];
    // The result is the length of the full text, not of what fitted: the buffer of 8 takes seven
    // characters and the terminating null.
    EXPECT_EQ(vrx_prometheus_format(reg.get(), small, sizeof small), full.size());
    EXPECT_EQ(std::string(small), full.substr(0, 7));
}

TEST(VrxStatsBuiltin, ProcessMetricsArePresentAndPlausible) {
    Registry reg = make_registry();
    vrx_stats_enable_builtin(reg.get());
    // A second registration must not repeat a family, which the parser would report.
    vrx_stats_enable_builtin(reg.get());  // idempotent
    vrx_stats_enable_builtin(nullptr);

    // volatile keeps the compiler from removing the loop.
    volatile double burn = 0;  // some CPU time to report
    for (int i = 0; i < 2000000; ++i)
        burn = burn + i;
    OpenMetrics before = parse_openmetrics(render(reg.get()));
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.types["process_cpu_seconds"], "counter");
    EXPECT_EQ(before.types["process_resident_memory_bytes"], "gauge");
    EXPECT_EQ(before.types["process_open_fds"], "gauge");
    EXPECT_GE(before.samples["process_cpu_seconds_total"], 0);
    EXPECT_LT(before.samples["process_cpu_seconds_total"], 3600);
    // At least one mebibyte, which would catch a value given in pages or kilobytes for a process
    // of ordinary size.
    EXPECT_GT(before.samples["process_resident_memory_bytes"], 1 << 20);
    EXPECT_GE(before.samples["process_open_fds"], 3);

    int fds[4];
    for (int &fd : fds)
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Rendered while the four descriptors are still open; they are closed only afterwards.
    OpenMetrics after = parse_openmetrics(render(reg.get()));
    for (int fd : fds)
        ::close(fd);
    // Descriptors open during both renders cancel out, which leaves the four opened in between.
    EXPECT_EQ(after.samples["process_open_fds"], before.samples["process_open_fds"] + 4);
    EXPECT_GE(after.samples["process_cpu_seconds_total"], before.samples["process_cpu_seconds_total"]);
}

TEST(VrxStatsEreq, CountsRequestsErrorsAndBytes) {
    EXPECT_EQ(zolt_ereq_stat_alloc(nullptr), nullptr);
    msr_stat_free(nullptr);

    Registry reg = make_registry();
    zolt_ereq_stat *a = zolt_ereq_stat_alloc(reg.get());
    zolt_ereq_stat *b = zolt_ereq_stat_alloc(reg.get());  // shares the samples
    ASSERT_TRUE(a && b);
    zolt_ereq_stat_add(a, ZOLT_EREQ_GET, 0, 10, 1000);
    // The 1 marks an error: the request counts under requests and under errors.
    zolt_ereq_stat_add(b, ZOLT_EREQ_GET, 1, 10, 0);
    zolt_ereq_stat_add(a, ZOLT_EREQ_PUT, 0, 4096, 0);
    zolt_ereq_stat_add(a, static_cast<zolt_ereq_kind>(99), 1, 0, 0);  // counts as other
    zolt_ereq_stat_add(nullptr, ZOLT_EREQ_GET, 0, 0, 0);

    OpenMetrics om = parse_openmetrics(render(reg.get()));
    ASSERT_TRUE(om.ok) << om.error;
    EXPECT_EQ(om.samples["zolt_ereq_requests_total{kind=\"get\"}"], 2);
    EXPECT_EQ(om.samples["zolt_ereq_errors_total{kind=\"get\"}"], 1);
    EXPECT_EQ(om.samples["zolt_ereq_requests_total{kind=\"put\"}"], 1);
    EXPECT_EQ(om.samples["zolt_ereq_requests_total{kind=\"other\"}"], 1);
    EXPECT_EQ(om.samples["zolt_ereq_errors_total{kind=\"other\"}"], 1);
    // Bytes are added up over all kinds and both holders: 10 + 10 + 4096 + 0 = 4116 sent.
    EXPECT_EQ(om.samples["zolt_ereq_bytes_total{direction=\"sent\"}"], 4116);
    EXPECT_EQ(om.samples["zolt_ereq_bytes_total{direction=\"received\"}"], 1000);

    // The samples and their totals stay as long as b still has them registered; freeing b removes
    // the families.
    msr_stat_free(a);
    EXPECT_NE(render(reg.get()).find("zolt_ereq_requests_total{kind=\"get\"} 2"), std::string::npos);
    msr_stat_free(b);
    EXPECT_EQ(render(reg.get()), "# EOF\n");
}

TEST(VrxStatsEreq, HolderReferenceOutlivesOwnerAndRegistry) {
    Registry reg = make_registry();
    zolt_ereq_stat *st = zolt_ereq_stat_alloc(reg.get());
    // Takes a second reference on the same object, so two calls of msr_stat_free are needed to let
    // it go.
    ASSERT_EQ(zolt_ereq_stat_ref(st), st);  // a cloud client holds it
    EXPECT_EQ(zolt_ereq_stat_ref(nullptr), nullptr);
    msr_stat_free(st);  // the owner lets go first
    zolt_ereq_stat_add(st, ZOLT_EREQ_HEAD, 0, 1, 1);
    EXPECT_NE(render(reg.get()).find("zolt_ereq_requests_total{kind=\"head\"} 1"), std::string::npos);
    reg.reset();  // then the registry
    // The registry is gone, but the reference still held must keep this call valid; nothing can be
    // rendered any more.
    zolt_ereq_stat_add(st, ZOLT_EREQ_HEAD, 0, 1, 1);
    msr_stat_free(st);
}

TEST(VrxStatsEreq, NameTakenByCallerFailsCleanly) {
    Registry reg = make_registry();
    // A gauge now owns a name that the statistics need for a counter, so the allocation must fail
    // and take back whatever it had registered by then.
    ASSERT_NE(vrx_stats_gauge_new(reg.get(), "zolt_ereq_errors", "h", nullptr, 0), nullptr);
    EXPECT_EQ(zolt_ereq_stat_alloc(reg.get()), nullptr);
    EXPECT_EQ(render(reg.get()).find("zolt_ereq_requests"), std::string::npos) << "nothing half-registered";
}

TEST(VrxStatsHeader, UsableFromC) {
    EXPECT_EQ(vrx_stats_c_check(), 1);
}

}  // namespace
