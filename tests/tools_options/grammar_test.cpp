// vaultctl's command grammar in process: the records both passes build, the
// binding of sub-options, the storage side options go to, and every usage
// error of the grammar (caught as usage_error instead of ending the run).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "vaultctl.h"

namespace {

// Runs vaultctl command lines through the parser's two passes and the final check, then compares
// the records, options and open mode they leave behind, or the usage message of a refused line.
// The parser keeps its results in globals, so the fixture resets them around each test, and tests
// that loop over several lines reset between them. Usage errors are deferred, which turns them
// into exceptions that parse catches and returns as text. A CommandLine has to outlive the checks
// on its records, which may point into its words.
class Grammar : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset();
        defer_usage_errors(true);
    }
    void TearDown() override
    {
        defer_usage_errors(false);
        reset();
    }

    static void reset()
    {
        cmd_list_clear();
        cmd_type = 0;
        // Free before the structs are overwritten below: zeroing first would lose the pointers to
        // whatever they own. The zeroed structs also let reset run twice in a row, as TearDown
        // followed by SetUp does.
        options_free(&main_storage_options);
        options_free(&src_storage_options);
        main_storage_options = {};
        src_storage_options = {};
        common_options = {};
        script_path = list_archives_dir = nullptr;
    }

    // Both passes and the command-line checks as main runs them; the usage
    // message, or "" when the line is accepted.
    std::string parse(CommandLine &cl)
    {
        testing::internal::CaptureStderr();
        try {
            // Zero makes GNU getopt start afresh; otherwise a second command line in the same
            // process would be scanned from where the last one stopped.
            optind = 0;
            parse_main_opts(cl.argc(), cl.argv());
            // The first pass has to come first, since the cmd_type it leaves picks the second
            // pass.
            if (cmd_type == CMD_SCRIPT)
                parse_script_mode_opts(cl.argc(), cl.argv());
            else
                parse_cmd_opts(cl.argc(), cl.argv());
            // Assigned only when the line is accepted; after a refusal read_only keeps its earlier
            // value.
            read_only = check_command_line();
        } catch (const usage_error &) {
            std::string err = testing::internal::GetCapturedStderr();
            // Cuts out the text between the 7 characters of "ERROR: " and the usage hint. For
            // "ERROR: X" and the hint, from is 0 and to is 8, so one character, "X", is left. The
            // hint is sought from the end because messages may hold line breaks themselves. If
            // either mark is absent, the "unexpected: " prefix makes the comparison fail and show
            // the whole output.
            size_t from = err.find("ERROR: "), to = err.rfind("\n\nTo show usage run ");
            return from == std::string::npos || to == std::string::npos ? "unexpected: " + err
                                                                          : err.substr(from + 7, to - from - 7);
        }
        // An accepted line has to end the capture too, or the next CaptureStderr would abort; the
        // text is dropped.
        testing::internal::GetCapturedStderr();
        return "";
    }

    // The pointers lead into cmd_list itself and are valid only until the next reset.
    std::vector<archive_cmd *> records() const
    {
        std::vector<archive_cmd *> v;
        for (archive_cmd *c = cmd_list.first; c; c = c->next)
            v.push_back(c);
        return v;
    }

    bool read_only = false;
};

// The message is compared whole, as parse returns it, without the "ERROR: " and the usage hint.
struct Refused {
    std::vector<const char *> words;
    const char *message;
};

// Some numeric rows sit one past the limit: 256 where 255 is the top, cache level 4 where 3 is,
// tree level 12 where 11 is. In the second --sha1 row a get is present, but the put after it is
// the newest command, so the option is still refused.
const Refused refused[] = {
    {{"-f", "a", "--sha1"}, "--sha1 option requires --get command to be set"},
    {{"-f", "a", "-g", "x", "-p", "y", "--sha1"}, "--sha1 option requires --get command to be set"},
    {{"-f", "a", "-l", "--raw"}, "--raw option requires --get-segment, --dump-data-map or --snapshots command to be set"},
    {{"-f", "a", "--slice-id", "1"}, "--slice-id option requires command to be set"},
    {{"--list-archives", "d", "--archive-du", "a"},
     "Command 'get archive disk usage (--archive-du)' conflicts with already set command 'list all archives in a "
     "given directory (--list-archives)'"},
    {{"-f", "a", "--slice-rm", "1x"},
     "Invalid slice range: must have form <num>-<num>, for example \"--slice-rm 1-3\""},
    {{"-f", "a", "--slice-rm", "1-"},
     "Invalid slice range: must have form <num>-<num>, for example \"--slice-rm 1-3\""},
    {{"-f", "a", "-p", "x", "--stream", "256"}, "--stream option value must be 0-255"},
    {{"-f", "a", "-p", "x", "--item-type", "300"}, "--item-type option value must be 0-255"},
    {{"-f", "a", "-p", "x", "--cache-level", "4"}, "invalid --cache-level value, must be 0-3"},
    {{"-f", "a", "-r", "x", "--complete"}, "--complete option can be used only if --stream-id or --user-val are set"},
    {{"-f", "a", "--list", "--show-changes"}, "Slice id required. Set with -S option"},
    {{"-f", "a", "--rename", "--src-name", "x"}, "Specify source and destination names for rename or link operation"},
    {{"-f", "a", "--notarize", "x"}, "Specify item hash for notarize operation"},
    {{"-f", "a", "-l", "--parent-name", "dir", "--show-children"},
     "--show-children and --show-direct-children options require parent name to end with '/' separator"},
    {{"-f", "a", "--set", "nokey=1"}, "Invalid parameter of --set"},
    {{"-f", "a", "--set", "type"}, "Invalid parameter of --set"},
    {{"-f", "a", "--dump-ctree", "nmap"}, "--dump-ctree: invalid format: need <name>:<lvl>, for example \"nmap:2\""},
    {{"-f", "a", "--dump-ctree", ":2"}, "--dump-ctree: invalid format: need <name>:<lvl>, for example \"nmap:2\""},
    {{"-f", "a", "--dump-ctree", "nmap:12"}, "--dump-ctree: invalid level: must be 2-11"},
    {{"-f", "a", "-C", "diff"}, "No such slice type \"diff\".\nAvailable slice types : \n\"full\" or \"inc\" (incremental)"},
    {{"-f", "a", "-N", "weekly"},
     "No such chain type \"weekly\".\nAvailable chain types : \n\"full\", \"diff\" (differential) or \"inc\" "
     "(incremental)"},
    {{"-f", "a", "-C", "full", "--uuid", "not-a-uuid"}, "Invalid uuid value \"not-a-uuid\""},
    {{"-f", "a", "--dump-pages=hdr,bogus"}, "invalid page dump option bogus"},
    {{"-f", "a", "--dump-pages", "--volume", "3x"}, "Invalid volume value '3x'"},
    {{"-f", "a", "--last-good=no"}, "--last-good can only be used with \"fix\" option"},
    {{"-f", "a", "--last-good=fix", "--no-validate"}, "--no-validate cannot be used with \"fix\" option"},
    {{"-f", "a", "--validate-objects=yes"}, "--validate-objects can only be used with \"fix\" option"},
    {{"-f", "a", "--sleep", "soon"}, "Invalid value for --sleep option"},
    {{"-l"}, "Specify an input file (-f)"},
};

class GrammarRefuses : public Grammar, public ::testing::WithParamInterface<Refused> {};

TEST_P(GrammarRefuses, WithItsMessage)
{
    CommandLine cl(GetParam().words);
    EXPECT_EQ(parse(cl), GetParam().message);
}

// Each row becomes a test with its own SetUp and TearDown, so the body needs no reset between
// lines.
INSTANTIATE_TEST_SUITE_P(Vaultctl, GrammarRefuses, ::testing::ValuesIn(refused));

TEST_F(Grammar, PageKindsOfDumpPages)
{
    const struct {
        const char *option;
        // Listed kinds add up as bits: "hdr,lsm" gives 8 + 16 = 24 and "page+ci fixed" gives 1 + 2
        // + 4 = 7, so comma, plus and space all separate names. Without a value the mask is 1,
        // with separators alone it is 0, and "all" sets bits 1 to 31 but not bit 0.
        uint64_t mask;
    } cases[] = {{"--dump-pages", 1},          {"--dump-pages=hdr,lsm", 24}, {"--dump-pages=all", 0xFFFFFFFE},
                 {"--dump-pages=", 0},         {"--dump-pages=, +", 0},      {"--dump-pages=page+ci fixed", 7},
                 {"--dump-pages=segment,golomb", 96}};
    for (const auto &c : cases) {
        // Without this the records of earlier cases would stay in cmd_list and the count of one
        // below would fail.
        reset();
        CommandLine cl{"-f", "a", c.option};
        ASSERT_EQ(parse(cl), "") << c.option;
        EXPECT_EQ(cmd_type, CMD_DUMP_PAGES);
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0]->num, c.mask) << c.option;
        EXPECT_EQ(records()[0]->max, 0xFFFFFFFFu);
    }
}

TEST_F(Grammar, SubOptionsBindToTheNewestCommand)
{
    CommandLine cl{"-f", "a", "--last-good", "--validate-all", "-g", "one", "-S", "1", "--stream", "255", "-p", "two",
                   "-S", "2", "--not-complete", "--set", "type=t", "--set", "label=L", "-D", "2-5", "-D", "first"};
    ASSERT_EQ(parse(cl), "");
    std::vector<archive_cmd *> r = records();
    ASSERT_EQ(r.size(), 7u);
    // --last-good is made by the first pass, so it is current when the second
    // starts: --validate-all right after it makes no record of its own.
    EXPECT_EQ(r[0]->id, CMD_LAST_GOOD);
    EXPECT_EQ(r[0]->last_good_trees, 1);
    EXPECT_EQ(r[0]->last_good_segments, 1);
    EXPECT_EQ(r[1]->id, CMD_GET);
    EXPECT_STREQ(r[1]->name, "one");
    EXPECT_EQ(r[1]->slice_id, 1u);
    // The highest stream accepted; the refused table holds 256.
    EXPECT_EQ(r[1]->stream_id, 255);
    EXPECT_EQ(r[2]->id, CMD_PUT);
    EXPECT_EQ(r[2]->slice_id, 2u);
    EXPECT_EQ(r[2]->complete, 0);
    EXPECT_EQ(r[3]->id, CMD_SET);
    EXPECT_STREQ(r[3]->meta[0], "t");
    // Each --set makes a record of its own, so the label given second is missing here and sits in
    // slot 8 of the next record.
    EXPECT_EQ(r[3]->meta[8], nullptr);
    EXPECT_STREQ(r[4]->meta[8], "L");
    EXPECT_EQ(r[5]->slice_id, 2u);
    EXPECT_EQ(r[5]->max, 5u);
    // "first" is read as slice 0, and with no upper end given max stays at its top value, where
    // "2-5" above set both ends.
    EXPECT_EQ(r[6]->slice_id, 0u);
    EXPECT_EQ(r[6]->max, 0xFFFFFFFFu);
    // The six records added by the second pass leave the cmd_type of the first pass as it was.
    EXPECT_EQ(cmd_type, CMD_LAST_GOOD);
}

TEST_F(Grammar, OptionsAfterReplicateFromGoToTheSource)
{
    CommandLine cl{"-f", "a", "-P", "main-pw", "--replicate-from", "b.vlt", "-P", "src-pw", "-m", "readonly"};
    ASSERT_EQ(parse(cl), "");
    ASSERT_EQ(records().size(), 1u);
    EXPECT_STREQ(records()[0]->src, "b.vlt");
    EXPECT_STREQ(main_storage_options.encryption.password, "main-pw");
    EXPECT_STREQ(src_storage_options.encryption.password, "src-pw");
    // reset leaves 0 here, so the -1 is written by the parse and means that no -m reached the main
    // side.
    EXPECT_EQ(main_storage_options.open_mode, -1);
    EXPECT_EQ(src_storage_options.open_mode, AR_MODE_READONLY);
    // The readonly mode binds to the source alone; the archive that receives the data must still
    // open for writing.
    EXPECT_FALSE(read_only);
}

TEST_F(Grammar, AddPasswordLeavesTheCommandLine)
{
    CommandLine cl{"-f", "a", "--add-password", "user:s3cret"};
    ASSERT_EQ(parse(cl), "");
    ASSERT_EQ(records().size(), 1u);
    EXPECT_STREQ(records()[0]->name, "user:s3cret");
    // Word 0 is the program name, so word 4 is the option's value. It is overwritten in place, one
    // x for each of its 11 characters, while the record still reads the original text and so
    // cannot share this buffer.
    EXPECT_STREQ(cl.argv()[4], "xxxxxxxxxxx");
}

TEST_F(Grammar, WritingCommandsDecideTheOpenMode)
{
    // One writing command is enough to make the whole line writable, as --commit after -l shows,
    // and the same option can fall on either side: --validate-objects only reads until it is given
    // "fix".
    const struct {
        std::vector<const char *> words;
        bool read_only;
    } cases[] = {
        {{"-f", "a"}, true},
        {{"-f", "a", "-l", "-i", "--sleep", "1"}, true},
        {{"-f", "a", "--validate-objects"}, true},
        {{"-f", "a", "--validate-objects=fix"}, false},
        {{"-f", "a", "-l", "--commit"}, false},
        {{"-f", "a", "--rename", "--src-name", "x", "--dst-name", "y"}, false},
        {{"-f", "a", "--upgrade"}, false},
        // Script mode: the command line's commands are not parsed.
        {{"--script", "s", "-f", "a", "--commit"}, true},
    };
    for (const auto &c : cases) {
        reset();
        CommandLine cl(c.words);
        ASSERT_EQ(parse(cl), "") << c.words.back();
        EXPECT_EQ(read_only, c.read_only) << c.words.back();
    }
    // These look at what the last case left behind, so the script row has to stay at the end of
    // the table.
    EXPECT_EQ(cmd_type, CMD_SCRIPT);
    EXPECT_TRUE(cmd_list.empty());
}

TEST_F(Grammar, StorageCheckWithoutArchiveName)
{
    // Storage options with no archive and no command select the check, whereas a command without
    // -f, such as a lone -l, is refused.
    CommandLine cl{"--s3", "root=/x"};
    ASSERT_EQ(parse(cl), "");
    EXPECT_EQ(cmd_type, CMD_STORAGE_CHECK);
}

TEST_F(Grammar, UpgradeAllowsTheUpgrade)
{
    CommandLine cl{"-f", "a", "--upgrade"};
    ASSERT_EQ(parse(cl), "");
    // SetUp zeroed common_options, so the flag can only come from this parse.
    EXPECT_TRUE(common_options.allow_upgrade);
}

TEST(CommandModel, NamesAndDescriptions)
{
    EXPECT_STREQ(cmd2str(CMD_VALIDATE_SIZE), "--validate-size");
    EXPECT_STREQ(cmd2options_str(CMD_COMMIT), "commit archive changes (--commit)");
    EXPECT_STREQ(cmd2options_str(CMD_SCRIPT), "execute commands from script file (--script)");
    // The call runs in a child process, which has to die for the test to pass; a returned string
    // for this number would fail it.
    EXPECT_DEATH(cmd2str(56), "");
}

}  // namespace
