// Option records, value parsers and the small helpers, in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "archive_io_utils.h"
#include "command_line.hpp"
#include "vaultctl.h"

namespace {

// Checks the command-line layer in process: first the option records that the two parsing passes
// fill, then the stand-alone value parsers and small helpers. The passes write to global records,
// so the fixture clears these around every test; a test builds a CommandLine, hands it to parse
// and reads the globals. Bad input ends the process with status 255, so such cases run in the
// child process of EXPECT_EXIT, which leaves the parent's records as they were. The plain TEST
// cases at the end need no fixture, as they look at return values or the environment.
class OptionRecords : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // The records are freed before fresh ones are assigned, because the assignment overwrites the
    // pointers to their strings. It also brings back the defaults that InitialValues checks, such
    // as -1 for allowed_protos.
    static void reset()
    {
        options_free(&main_storage_options);
        options_free(&src_storage_options);
        main_storage_options = {};
        src_storage_options = {};
        common_options = {};
        network_timeout_ms = 0;
        cmd_list_clear();
        cmd_type = 0;
    }

    // Both passes of vaultctl over the words.
    void parse(CommandLine &cl)
    {
        // getopt keeps its scan position in globals. In glibc, 0 makes it start afresh; a position
        // left by an earlier test would start the scan in the middle of the new words.
        optind = 0;
        parse_main_opts(cl.argc(), cl.argv());
        parse_cmd_opts(cl.argc(), cl.argv());
    }

    // Refers to the global itself, so it shows what the parsers wrote. reset assigns in place,
    // which keeps the reference valid.
    storage_options &rec = main_storage_options;
};

TEST_F(OptionRecords, InitialValues)
{
    EXPECT_EQ(rec.allowed_protos, -1);
    EXPECT_TRUE(rec.verify_server_name);
    EXPECT_EQ(rec.open_at_volume, -1);
    EXPECT_EQ(rec.open_at_offset, UINT64_MAX);
    // Sizes are in bytes: 4194304 is 4 MiB, the minimum below is 256 KiB and the autocommit size
    // is 16 MiB.
    EXPECT_EQ(rec.open_rd_max, 4194304u);
    EXPECT_EQ(rec.open_rd_min, 262144u);
    EXPECT_EQ(rec.encryption.algorithm, 7);
    EXPECT_EQ(rec.open_mode, -1);
    EXPECT_EQ(common_options.autocommit_size, 16777216u);
    EXPECT_EQ(common_options.compression, 255);
    EXPECT_EQ(common_options.page_cache, AR_MEM_UNSET);
    EXPECT_EQ(common_options.reuse_delay_s, -1);
    EXPECT_TRUE(common_options.direct_io);
    EXPECT_EQ(common_options.pcache.use_locks, 1);
    // An exact count: adding or removing a shared long option must change this number too.
    EXPECT_EQ(shared_long_options.size(), 45u);
}

TEST_F(OptionRecords, ObjectStorageParameters)
{
    // The words after --s3 belong to it until the next option, so three parameters result. One
    // without an equals sign, like flag, gets an empty value and not a null pointer.
    CommandLine cl{"-f", "a", "--s3", "endpoint=host", "bucket=b", "flag", "--nimbus-emulate"};
    parse(cl);
    ASSERT_EQ(rec.nimbus_param_count, 3u);
    EXPECT_EQ(rec.nimbus_type, 2u);
    EXPECT_STREQ(rec.nimbus_params[0].key, "endpoint");
    EXPECT_STREQ(rec.nimbus_params[0].value, "host");
    EXPECT_STREQ(rec.nimbus_params[1].key, "bucket");
    EXPECT_STREQ(rec.nimbus_params[1].value, "b");
    EXPECT_STREQ(rec.nimbus_params[2].key, "flag");
    EXPECT_STREQ(rec.nimbus_params[2].value, "");
    EXPECT_TRUE(rec.nimbus_emulate);
    EXPECT_TRUE(is_nimbus_dir(&rec));
    EXPECT_FALSE(is_local_dir(&rec));
}

TEST_F(OptionRecords, StorageAndArchiveValues)
{
    CommandLine cl{"-f", "dir/a.vlt", "--secret", "--cirro", "h:1", "--cirro-protos", "1, 2", "--cirro-use-sni",
                   "--io-latency", "5-10", "--cache-write", "-m", "readonly", "--write-rate", "50%",
                   "--read-rate", "10M", "--reuse-delay", "1500ms", "--autocommit-delay", "0", "--trusted-certs",
                   "c1", "--trusted-certs", "c2", "--show-io-stat", "--show-seg-stat", "--time-shift", "-42",
                   "--pcache-age", "1h30m", "--pcache-level", "2", "--pcache-nolocks", "-u"};
    parse(cl);
    EXPECT_STREQ(common_options.archive_file, "dir/a.vlt");
    EXPECT_STREQ(rec.cluster_secret_file, "/mnt/mossdisk/vols/corvane-backup/conf.d/cluster.secret");
    // The list "1, 2" is combined into the single number 3.
    EXPECT_EQ(rec.allowed_protos, 3);
    EXPECT_TRUE(rec.use_sni);
    // --cirro-use-sni came without a value, which turns the feature on and leaves the host null.
    EXPECT_EQ(rec.sni_host, nullptr);
    EXPECT_EQ(rec.latency_min_ms, 5u);
    EXPECT_EQ(rec.latency_max_ms, 10u);
    // A bare --cache-write means level 3.
    EXPECT_EQ(rec.cache_write_level, 3);
    EXPECT_EQ(rec.open_mode, 2);
    // A percentage is stored as a negative number, which tells it from a rate in bytes: 50%
    // becomes -50, while 10M below becomes 10 * 1024 * 1024 = 10485760.
    EXPECT_EQ(common_options.write_rate, -50);
    EXPECT_EQ(common_options.read_rate, 10485760);
    // Whole seconds only: 1500 ms is cut down to 1, not rounded to 2.
    EXPECT_EQ(common_options.reuse_delay_s, 1);
    EXPECT_EQ(common_options.autocommit_delay_ms, 0u);
    ASSERT_EQ(rec.trusted_cert_count, 2u);
    EXPECT_STREQ(rec.trusted_certs[1], "c2");
    EXPECT_EQ(common_options.stats_mask, AR_STATS_IO | AR_STATS_SEG);
    EXPECT_EQ(common_options.time_shift_ms, -42);
    // 1h30m is 3600 + 1800 = 5400 seconds.
    EXPECT_EQ(common_options.pcache.age_s, 5400u);
    EXPECT_EQ(common_options.pcache.min_level, 2);
    EXPECT_EQ(common_options.pcache.use_locks, 0);
}

TEST_F(OptionRecords, LatencyForms)
{
    // A single number sets both ends of the range. Zero is accepted as the lower end of a range,
    // yet refused when it stands alone.
    struct Case {
        const char *text;
        uint32_t min, max;
    } cases[] = {{"5", 5, 5}, {"5-10", 5, 10}, {"0-5", 0, 5}};
    for (const Case &c : cases) {
        storage_options r;
        char arg[16];
        // The parser takes a writable char pointer, so each literal is copied to a buffer first.
        // The longest text has four characters and fits easily.
        std::strcpy(arg, c.text);
        parse_archive_options(&r, OPT_IO_LATENCY, arg);
        EXPECT_EQ(r.latency_min_ms, c.min) << c.text;
        EXPECT_EQ(r.latency_max_ms, c.max) << c.text;
    }
    // In order: minimum above maximum, zero alone, trailing text, no lower end, no upper end.
    for (const char *bad : {"10-5", "0", "5x", "-5", "5-"}) {
        storage_options r;
        char arg[16];
        std::strcpy(arg, bad);
        EXPECT_EXIT(parse_archive_options(&r, OPT_IO_LATENCY, arg), ::testing::ExitedWithCode(255),
                    "Invalid latency value")
            << bad;
    }
}

// The secret options keep a copy and leave no trace in the command line.
TEST_F(OptionRecords, SecretsLeaveTheCommandLine)
{
    // Covers the ways a value can be attached: joined to a short option, as a word of its own, and
    // after an equals sign.
    CommandLine cl{"-f", "a", "-Puser:pw-one", "--jwt", "tok-two", "--http-proxy-pass=pp-three",
                   "--redadediz-password", "rd-four"};
    parse(cl);
    EXPECT_STREQ(rec.encryption.password_user, "user");
    EXPECT_STREQ(rec.encryption.password, "pw-one");
    EXPECT_STREQ(rec.jwt, "tok-two");
    EXPECT_STREQ(rec.http_proxy_pass, "pp-three");
    EXPECT_STREQ(rec.redadediz.password, "rd-four");
    for (const std::string &t : cl.texts())
        for (const char *secret : {"pw-one", "user:", "tok-two", "pp-three", "rd-four"})
            EXPECT_EQ(std::strstr(t.c_str(), secret), nullptr) << t;
    // The mask keeps the length: "user:pw-one" has 4 + 1 + 6 = 11 characters, hence eleven x after
    // -P. Index 3 follows the program name, -f and a.
    EXPECT_STREQ(cl.argv()[3], "-Pxxxxxxxxxxx");
}

TEST_F(OptionRecords, PasswordUserSplit)
{
    // With the user named by its own option, -P is not split at the colon and the whole of
    // "bob:secret" is the password.
    CommandLine cl{"-f", "a", "--password-user", "alice", "-P", "bob:secret"};
    parse(cl);
    EXPECT_STREQ(rec.encryption.password_user, "alice");
    EXPECT_STREQ(rec.encryption.password, "bob:secret");

    encryption_options copy;
    encryption_options_copy(&copy, &rec.encryption);
    EXPECT_STREQ(copy.password, "bob:secret");
    // Different addresses show that the copy has its own string, so releasing it cannot touch the
    // record that TearDown frees later.
    EXPECT_NE(copy.password, rec.encryption.password);
    // options_free works on a whole storage record, so the copied encryption options are placed in
    // one to be released.
    storage_options holder;
    holder.encryption = copy;
    options_free(&holder);
    EXPECT_EQ(holder.encryption.password, nullptr);
    EXPECT_EQ(holder.encryption.password_user, nullptr);
}

struct OptionErrorCase {
    std::vector<const char *> words;
    const char *message;
};

// Each message is a regular expression searched for in standard error, so literal brackets and
// parentheses are escaped. Several rows sit just outside a limit: 4 for levels 1-3, 17 for hash
// bits 1-16, 1000 for a ratio of 0-999, and 365 where the range excludes its upper end.
const OptionErrorCase option_error_cases[] = {
    {{"-f", "a", "-P", "x", "--password-file", "f"}, "Too many passwords specified"},
    {{"-f", "a", "--cache-write=4"}, "Invalid cache level value, must be in range 1-3"},
    {{"-f", "a", "--cold-storage", "365:400"}, "Cold storage min value is out of range, should be \\[0:365\\)"},
    {{"-f", "a", "--hash-bits", "17"}, "Hash bits value must be in range \\[1; 16\\]"},
    {{"-f", "a", "--hash-step", "0"}, "Hash window step must be positive integer"},
    {{"-f", "a", "--compact-ratio", "1000"}, "Invalid compact ratio, must be 0-999"},
    {{"-f", "a", "--split", "lots"}, "Invalid value for --split option"},
    {{"-f", "a", "--time-shift", "12x"}, "Invalid time value"},
    {{"-f", "a", "--time-shift", ""}, "Invalid time value"},
    {{"-f", "a", "--pcache-level", "4"}, "invalid cache level '4' must be 1-3"},
    {{"-f", "a", "-m", "sideways"}, "Invalid archive open mode"},
    {{"-f", "a", "--encr-alg", "rot13"}, "Invalid encryption algorithm"},
    {{"-f", "a", "--compression", "max"}, "Invalid compression level"},
    {{"-f", "a", "--network-timeouts", "5s", "--infinite-timeouts"}, "Too many timeout params specified"},
    {{"-f", "a", "--network-login", "me"}, "Network login name \\(--network-login\\)"},
    {{"-f", "a", "--log-rotate", "ten"}, "Incorrect log rotate settings"},
    {{"-f", "a", "--read-rate", "3G"}, "Invalid read rate format"},
    {{"-f", "a", "s3=x"}, "Incorrect command line options"},
};

// Derives from the fixture to get parse and the reset around each row.
class OptionError : public OptionRecords, public ::testing::WithParamInterface<OptionErrorCase> {};

TEST_P(OptionError, UsageExit)
{
    CommandLine cl(GetParam().words);
    EXPECT_EXIT(parse(cl), ::testing::ExitedWithCode(255), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionError, ::testing::ValuesIn(option_error_cases));

TEST(ValueParsers, Durations)
{
    // A bare number means milliseconds to parse_ms but seconds to parse_sec0. The largest value
    // parse_ms takes is 2^31 - 1, and one more is refused below; zero passes only in the variants
    // whose names end in 0.
    EXPECT_EQ(parse_ms("1.5s", "--x"), 1500u);
    EXPECT_EQ(parse_ms("128ms", "--x"), 128u);
    EXPECT_EQ(parse_ms("2147483647", "--x"), 2147483647u);
    EXPECT_EQ(parse_ms0("0", "--x"), 0u);
    EXPECT_EQ(parse_sec0("1500ms", "--x"), 1u);
    EXPECT_EQ(parse_sec0("90", "--x"), 90u);
    for (const char *bad : {"0", "2147483648", "-5", "soon", "", "0ms"})
        EXPECT_EXIT(parse_ms(bad, "--x"), ::testing::ExitedWithCode(255), "ERROR: Invalid value for --x option")
            << bad;
    EXPECT_EXIT(parse_sec0("3000000000", "--y"), ::testing::ExitedWithCode(255), "Invalid value for --y option");
}

TEST(ValueParsers, MemorySizes)
{
    const uint64_t phys = vrx_phys_memory_size();
    // Dividing by 4 and then by 25 gives the same whole number as dividing by 100.
    EXPECT_EQ(str_to_mem0("50%", "bad", "--m"), 50 * phys / 4 / 25);
    EXPECT_EQ(str_to_mem0("100%", "bad", "--m"), phys);
    EXPECT_EQ(str_to_mem0("10M", "bad", "--m"), 10485760u);
    for (const char *bad : {"0%", "101%", "5x%", "%", "-5%"})
        EXPECT_EXIT(str_to_mem0(bad, "Invalid relative thing", "--m"), ::testing::ExitedWithCode(255),
                    "ERROR: Invalid relative thing\n")
            << bad;
    // A percent sign that is not last is a size, and not a valid one.
    EXPECT_EXIT(str_to_mem0("5%x", "Invalid relative thing", "--m"), ::testing::ExitedWithCode(255),
                "Invalid value for --m option");
}

TEST(ValueParsers, HumanBytes)
{
    // The unit changes at 1000 but the divisor is 1024, so 999 stays plain while 1000 prints as
    // 1000 / 1024 = 0.98KB.
    struct Case {
        uint64_t value;
        const char *text;
    } cases[] = {{0, "0"},           {999, "999"},           {1000, "0.98KB"},          {1048576, "1.00MB"},
                 {999999, "976.56KB"}, {1000000000, "0.93GB"}, {1099511627776, "1.00TB"}};
    for (const Case &c : cases)
        EXPECT_STREQ(human_bytes(c.value), c.text) << c.value;
    // Sixteen results can be used in one log line.
    std::set<const char *> buffers;
    for (int i = 0; i < 16; ++i)
        buffers.insert(human_bytes(static_cast<uint64_t>(i)));
    // The set compares addresses, not text: 16 entries mean no call reused the buffer of another.
    EXPECT_EQ(buffers.size(), 16u);
}

TEST(ExitStatus, LowEightBits)
{
    EXPECT_EQ(exit_status(0), 0);
    EXPECT_EQ(exit_status(AR_ENOTFOUND), 119);
    EXPECT_EQ(exit_status(AR_ECANCELED), 108);
    // 5013 is 19 * 256 + 149. Negative codes wrap the same way: -5001 + 20 * 256 = 119.
    EXPECT_EQ(exit_status(5013), 149);
}

TEST(StatsDumpEnv, SetOnlyWhenUnset)
{
    unsetenv("AR_STATS_DUMP");
    default_stats_dump_env();
    EXPECT_STREQ(std::getenv("AR_STATS_DUMP"), "0");
    // The first call has already set the variable to "0", so the overwrite flag must be 1 here.
    setenv("AR_STATS_DUMP", "7", 1);
    default_stats_dump_env();
    EXPECT_STREQ(std::getenv("AR_STATS_DUMP"), "7");
    unsetenv("AR_STATS_DUMP");
}

}  // namespace
