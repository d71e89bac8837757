// Outputs of the vaultctl commands.  Every path a command writes, and the
// source it replicates from, passes check_output before it is opened.
#ifndef VAULTCTL_OUTPUT_FILE_H
#define VAULTCTL_OUTPUT_FILE_H

#include <string>

#include "vaultctl.h"

// Refused (logged, -5099) when path is a file of the main archive; what
// names the output in the message ("the destination file").
int check_output(const char *path, const char *what);

// Opens a checked local output for writing from offset 0: made new (O_EXCL)
// where nothing was, so that a failure removes only what the command made;
// an existing file is truncated.  0, or -1 with errno set.
int open_output_file(const char *path, vrx_co_file **out, bool *created);

// Opens the -L log file once the options are read, refused when it is a
// file of the archive named by -f.
void open_log();
// Before the metrics start: a metrics file that is a file of the archive
// named by -f is refused (logged) and the command runs without metrics,
// as after a metrics start that failed.
void check_metrics_file();

// The destination of --copy.  A new file, or an existing regular file with
// one link, gets the copy in a new file beside it, put in its place once
// complete and synced: a copy that fails or is killed leaves what was
// there as it was, and never an empty file under the name.  A symbolic
// link is followed: the file it names is replaced, the link kept.
// Anything else (no new file possible there, not a regular file, other
// hard links) is written in place.
class copy_destination {
public:
    // 0 with file() set, or the negated runtime code of the open.
    int open(const char *path, ar_error *error);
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
