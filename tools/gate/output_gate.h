// The one gate every file the tools write passes before it is opened for
// writing.  It knows the files of every archive the command line names, by
// identity and by name, from the file system itself (so whatever I/O layers
// wrap the archive), and which file types each way of writing would
// destroy.  A name is known by its folder's identity and its file name, so
// every path to the folder meets it.  The openers of outputs take its verdict, so an output cannot be
// opened without asking it.
#ifndef VAULT_GATE_OUTPUT_GATE_H
#define VAULT_GATE_OUTPUT_GATE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace output_gate {

// The kind of file a mode names, as messages say it: "a FIFO", "a socket".
const char *type_name(mode_t mode);

// How an output is written, which decides the file types it may be.  A
// name that holds nothing yet passes every kind; a directory is left to
// the open to report.
enum class kind {
    positioned,            // truncated and written at offsets: a regular file
    positioned_or_device,  // the same, or a character or block device
    renamed,               // a new file renamed over it: a regular file with one link
    appended,              // the log, whose own open judges the type
};

// The tool named in refusals.
void set_tool(const char *name);
// One more check of outputs and sources, for files the gate cannot see on
// the file system (an archive on other storage, known by the identity its
// storage gives): called on the file the output names, as the gate found
// it, where it is there and nothing else refused it; the reason, or "".
// Called without the gate's lock held.
void also_refuse(std::function<std::string(const struct stat &)> refusal);

// An archive the command line names, on local directory storage: volume 0
// by identity after links, every further volume and page cache file found
// on disk under the name given and under volume 0's real names, and those
// names themselves, for the volumes a writer may still make.  Its files
// are also those names in another path to the folder (a second mount of
// it), and a name that, an archive file's suffix taken off, is volume 0
// itself in its own folder (another hard link of volume 0).  owner names
// the archive in refusals ("the archive itself").
void protect_archive(const char *name, const std::string &owner);
// Another output of the command, which the log must not be; what names it.
void protect_file(const char *name, const std::string &what);
// The outputs that stay open or are rewritten while the command runs, which
// no other output may be, protected once they passed their checks: the
// files a clone directory gets of the archive name (<clone_dir>/<name> and
// its further volumes), as owner; the log where it is a regular file, with
// the names a rotation renames onto; the metrics file with its temporary
// names.
void protect_clones(const char *clone_dir, const char *name, const std::string &owner);
void protect_log(const char *path, unsigned rotate_files);
// Whether name in the open folder dirfd is the rotated log's own real name,
// which each rotation makes anew.
bool is_log_name(int dirfd, const char *name);
void protect_metrics(const char *path);
// An output written in its turn (what names it): later outputs may write
// it again, an archive read later must not hold it.
void note_output(const char *name, const std::string &what);
// Forgets what was protected as owner: a command at a prompt drops the
// previous command's files.
void forget(const std::string &owner);
// Forgets everything protected (for tests running several commands).
void reset();

struct verdict_maker;

class verdict {
public:
    bool passed() const { return why_.empty(); }
    // Why the output is refused: "it is volume 1 of the archive itself".
    const std::string &why() const { return why_; }
    const std::string &path() const { return path_; }
    // 0 when the file is protected (or passed); the system error the way
    // of writing would meet when its type is refused (ESPIPE for a FIFO
    // written by position, EMLINK for a rename over a hard link).
    int type_error() const { return type_error_; }
    // One more reason, from a check of the caller's own; a refused
    // verdict keeps its first.
    void refuse(std::string why);
    // Logs "<tool>: refused <what> '<path>': <why>".
    void log_refusal(const char *what) const;
    // For the openers: a refused verdict reaching one is a bug.
    void require() const;

private:
    friend struct verdict_maker;
    verdict(std::string path, std::string why, int type_error = 0)
        : path_(std::move(path)), why_(std::move(why)), type_error_(why_.empty() ? 0 : type_error)
    {
    }

    std::string path_;
    std::string why_;
    int type_error_ = 0;
};

// The verdict on writing path in the way k says; the files protected as
// except (the output itself, protected from the log) are left out.
verdict check(const char *path, kind k, const std::string &except = {});
// check(path, k), with the check given to also_refuse, and the output
// noted (as note_output(path, what)) where it passed: the name resolved
// once.
verdict check_and_note(const char *path, kind k, const std::string &what);
// An archive read while others are written (protected as owner): refused
// when it is a file of another protected archive, or another output, or
// when one of its files is an output of the command or a file of another
// archive written; the check given to also_refuse too.
verdict check_source(const char *path, const std::string &owner);
// The log (appended to) and, when it is rotated (rotate_files above 0),
// each name <log>.1 ... <log>.N a rotation renames onto.
verdict check_log(const char *path, unsigned rotate_files);
// The metrics file, renamed into place from a new <file>.tmp.<pid>.<n>:
// refused when it or its temporary names are protected; its type is left
// to the writer.
verdict check_metrics(const char *path);

// Why name, a log, a rotation name or the metrics file, is refused as a
// name an archive beside it takes: with ".N", ".N.pcache" or ".pcache"
// taken off it is a file in the same folder that holds an archive's pages,
// whatever is at the name itself and whether or not the command names that
// archive.  name is in the folder dirfd (AT_FDCWD: a path); path gives it
// in the reason.  "" where it is not.
std::string archive_beside(int dirfd, const std::string &name, const std::string &path);

// The name to open a local archive under: volume 0's real name when the
// name given is a symbolic link to it, so that the further volumes beside
// it are found; the name given otherwise.
std::string real_archive_name(const char *name);

}  // namespace output_gate

#endif
