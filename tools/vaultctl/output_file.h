// Outputs of the vaultctl commands.  Every path a command writes, and the
// source it replicates from, passes the output gate: the openers here take
// its verdict.
#ifndef VAULTCTL_OUTPUT_FILE_H
#define VAULTCTL_OUTPUT_FILE_H

#include <functional>
#include <string>

#include "output_gate.h"
#include "vaultctl.h"

// Puts the archives the command line names under the gate before any
// output is opened: -f's and each --replicate-from source's (a script
// file's too), where they are on local directory storage, and the files a
// --clone directory gets of -f.  With -f on other storage, the gate asks
// the storage's own stat for its files.  0, or the result of a script that
// is refused before it runs (logged).
int protect_archives();
// The name -f is opened under: on a local directory its real name, where
// the archive finds its further volumes; removal takes the name given, as
// rm does (a link goes, the archive stays).
std::string archive_open_name();
inline constexpr char source_archive_owner[] = "the source archive";

// The gate's verdict on path as an output written the way k says (the
// check of the main archive on other storage within).  An output that
// passed is noted: a source read later must not hold it.
output_gate::verdict check_output(const char *path, output_gate::kind k);
// 0 when out passed; else logs "vaultctl: refused <what> '<path>': <why>"
// and gives -5099.
int refused(const output_gate::verdict &out, const char *what);
// As refused(), but a type the gate refused fails as the open would:
// log_open_failure(errno) logs the command's open-failure line, and the
// errno's archive code is given.
int refused(const output_gate::verdict &out, const char *what, const std::function<void(int)> &log_open_failure);

// Opens an output the gate passed for writing from offset 0: made new
// (O_EXCL) where nothing was, so that a failure removes only what the
// command made; an existing file is truncated.  0, or -1 with errno set.
int open_output_file(const output_gate::verdict &out, vrx_co_file **file, bool *created);

// Opens the -L log file once the options are read and the archives are
// protected: refused when it or a rotation name is a file of one.
void open_log();

// The destination of --copy.  A new file, or an existing regular file with
// one link, gets the copy in a new file beside it, put in its place once
// complete and synced: a copy that fails or is killed leaves what was
// there as it was, and never an empty file under the name.  A symbolic
// link is followed: the file it names is replaced, the link kept.
// Anything else (no new file possible there, not a regular file, other
// hard links) is written in place.
class copy_destination {
public:
    // 0 with file() set, or the negated runtime code of the open.  A new
    // file beside it is made under a name the gate passes too.  dest
    // outlives this.
    int open(const output_gate::verdict &dest, ar_error *error);
    ar_io_file *file() const { return file_; }
    // After a good copy: the new file synced and put in place.
    int finish(ar_error *error);
    // After a failed copy: what this command made goes again.
    void discard();

private:
    int open_beside();

    const char *path_ = nullptr;  // as given
    std::string target_;          // the final name, links followed
    std::string temp_;            // the new file, while it is written
    bool replacing_ = false;      // target_ existed
    bool created_ = false;        // written in place, and made by this command
    ar_io_file *file_ = nullptr;
};

#endif
