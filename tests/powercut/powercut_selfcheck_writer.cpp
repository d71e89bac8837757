// The hand-made case the harness is checked against (selfcheck.py): one of
// each call the preload journals, in the folder given, which holds "old"
// (2048 bytes of 'O').  Calls, in order:
//   1 open f (made)   2 pwrite f A*1024 at 0   3 fsync f   4 fsync folder
//   5 pwrite f B*1024 at 512   6 ftruncate f 256   7 open g (made)
//   8 write g "hello"   9 rename g h   10 unlink old   11 mkdir sub
//   12 open O_TMPFILE   13 pwritev tmp "tm","p"   14 fdatasync tmp
//   15 link tmp as t   16 fallocate punch f 0..512
//   17 rename ../in (made outside, not counted) as r
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

static int fail(const char *what)
{
    perror(what);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc != 2 || chdir(argv[1]) != 0)
        return fail("usage: powercut_selfcheck_writer DIR");
    const std::string a(1024, 'A'), b(1024, 'B');
    const int f = open("f", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (f < 0 || pwrite(f, a.data(), a.size(), 0) != 1024 || fsync(f) != 0)
        return fail("f");
    const int dir = open(".", O_RDONLY | O_DIRECTORY);
    if (dir < 0 || fsync(dir) != 0)
        return fail("folder");
    if (pwrite(f, b.data(), b.size(), 512) != 1024 || ftruncate(f, 256) != 0)
        return fail("f again");
    const int g = open("g", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (g < 0 || write(g, "hello", 5) != 5 || rename("g", "h") != 0 || unlink("old") != 0 || mkdir("sub", 0700) != 0)
        return fail("g");
    const int t = open(".", O_TMPFILE | O_RDWR, 0600);
    char t1[] = "tm", t2[] = "p";
    const iovec v[2] = {{t1, 2}, {t2, 1}};
    if (t < 0 || pwritev(t, v, 2, 0) != 3 || fdatasync(t) != 0)
        return fail("tmpfile");
    const std::string self = "/proc/self/fd/" + std::to_string(t);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, "t", AT_SYMLINK_FOLLOW) != 0)
        return fail("link");
    if (fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 512) != 0)
        return fail("punch");
    const int in = open("../in", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || write(in, "moved", 5) != 5 || rename("../in", "r") != 0)
        return fail("rename in");
    return 0;
}
