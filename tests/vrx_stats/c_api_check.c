/* The public header must serve C callers: this unit is compiled as C. */
#include "vrx_stats.h"

int vrx_stats_c_check(void);

/* Returns 1 when every check held and 0 otherwise; the C++ test UsableFromC compares the result
   with 1. */
int vrx_stats_c_check(void) {
    /* The third member is the period, read back below as freq_ms. The struct is only built here,
       never passed on, so nothing connects. */
    struct vrx_prometheus_push push = {"127.0.0.1:1", "c", 0};
    struct vrx_stats_label label = {"lang", "c"};
    vrx_prometheus *reg = vrx_prometheus_alloc();
    vrx_stats_metric *m = vrx_stats_counter_new(reg, "c_calls", "Calls from C.", &label, 1);
    struct zolt_ereq_stat *st = zolt_ereq_stat_alloc(reg);
    int ok = reg != NULL && m != NULL && st != NULL && push.freq_ms == 0;
    vrx_stats_counter_add(m, 2);
    zolt_ereq_stat_add(st, ZOLT_EREQ_GET, 0, 1, 2);
    ok = ok && vrx_stats_metric_value(m) == 2.0;
    msr_stat_free(st);
    vrx_prometheus_free(reg);
    return ok;
}
