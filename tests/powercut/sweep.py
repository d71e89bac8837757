#!/usr/bin/env python3
"""Kill and power-cut sweep of the tools that rewrite an archive in place, and
of the writers.

    python3 tests/powercut/sweep.py --build build            # every scenario
    python3 tests/powercut/sweep.py --build build --only compact,put-split --images 3 --jobs 4
    python3 tests/powercut/sweep.py --list                   # the scenarios

For each scenario: a fixture is made, the command runs once whole under the
preload library (libpowercut_preload.so), which counts its T calls that may
change a file or folder entry of the archive's folder and journals each.  Then
for every N in 1..T+1 the command runs again from the fixture and is killed
before call N (N = T+1: it ran to its end), and images are built from the
journal:
  kill    the files as the kill left them (checked against the folder itself)
  drop    each file as of its last fsync/fdatasync, every later truncate and
          punch kept, every later write lost, every folder entry made or
          removed since the folder's last sync dropped
  dropw   the same with the folder entries kept
  cutK    random (seeded): each unsynced write kept, lost or torn at 512-byte
          sectors (the size grown or not), each truncate and punch kept or
          lost, each folder entry change kept or dropped
Each distinct image is checked: a read-only open listing every item with the
SHA-1 of its data, `--validate-all`, and a next put that makes new volumes
(--split 1M), after which every item reads as before (vaultpack: the run
again into the same destination).  The state an image opens at must be one
the command passed through (the fixture's, one a kill image showed, the
final one); after a run that exited 0 a cut must leave the final state, and
nothing it wrote may be unsynced.  A fixture that is damaged on purpose
(--last-good=fix, --fix-space-usage) may still fail as it did before the
command's exit.
Prints per scenario the calls, the images, and each fault class with its
first call and a kept image to reproduce it (under --work: IMAGE/image is
the folder, run the tools in it; IMAGE/in holds the inputs).  Exit status 1
when any scenario has a fault.  --dry: the fixtures and their call counts only.
Built by the developer build (scripts/setup.sh build): the tools, the preload
and powercut_fixture.
"""
import argparse
import concurrent.futures as cf
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import threading

SECTOR = 512
FAILURES = ('open', 'validate', 'next', 'next-read', 'next-validate')

# ---- the journal and the images it gives ----------------------------------


class Model:
    """Files and folder entries under the root, as written and as stable."""

    def __init__(self, root):
        self.cur, self.dur, self.pend = {}, {}, {}  # ino -> bytearray, bytearray, [op]
        self.ents, self.dents, self.dpend = {}, {}, {}  # dir -> {name: ino|'/'}, same, [op]
        self._scan(root, '.')

    def _scan(self, root, rel):
        path = os.path.join(root, rel)
        self.ents[rel], self.dpend[rel] = {}, []
        for name in sorted(os.listdir(path)):
            p = os.path.join(path, name)
            st = os.lstat(p)
            if os.path.isdir(p) and not os.path.islink(p):
                self.ents[rel][name] = '/'
                self._scan(root, os.path.normpath(os.path.join(rel, name)))
            elif os.path.isfile(p) and not os.path.islink(p):
                self.ents[rel][name] = st.st_ino
                with open(p, 'rb') as f:
                    data = f.read()
                self.cur[st.st_ino], self.dur[st.st_ino], self.pend[st.st_ino] = bytearray(data), bytearray(data), []
        self.dents[rel] = dict(self.ents[rel])

    def _inode(self, ino, new):
        if new and ino in self.cur:
            # A new file took the number of one removed before: the old one
            # keeps its bytes under a name of its own, for the images where
            # its removal is lost.
            old = '%d~%d' % (ino, len(self.cur))
            for m in (self.cur, self.dur, self.pend):
                m[old] = m.pop(ino)
            for table in (self.ents, self.dents):
                for e in table.values():
                    for name, v in e.items():
                        if v == ino:
                            e[name] = old
            for ops in self.dpend.values():
                ops[:] = [('set', o[1], old) if o[0] == 'set' and o[2] == ino else o for o in ops]
        if new or ino not in self.cur:
            self.cur[ino], self.dur[ino], self.pend[ino] = bytearray(), bytearray(), []

    def _dir_op(self, d, op):
        apply_dir_op(self.ents.setdefault(d, {}), op)
        self.dpend.setdefault(d, []).append(op)
        self.dents.setdefault(d, {})

    def replay(self, journal, data):
        for line in journal.splitlines():
            f = line.split(' ')
            op = f[1]
            if op in ('K', 'E'):
                continue
            if op in ('N', 'L'):
                ino = int(f[4])
                self._inode(ino, op == 'N')
                self._dir_op(f[2], ('set', f[3], ino))
            elif op == 'A':
                self._inode(int(f[2]), True)
            elif op == 'W':
                ino, off, n, pos = int(f[2]), int(f[3]), int(f[4]), int(f[5])
                w = ('w', off, data[pos:pos + n])
                apply_file_op(self.cur[ino], w)
                self.pend[ino].append(w)
            elif op == 'T':
                t = ('t', int(f[3]))
                apply_file_op(self.cur[int(f[2])], t)
                self.pend[int(f[2])].append(t)
            elif op == 'P':
                p = ('p', int(f[3]), int(f[4]))
                apply_file_op(self.cur[int(f[2])], p)
                self.pend[int(f[2])].append(p)
            elif op == 'S':
                ino = int(f[2])
                self.dur[ino], self.pend[ino] = bytearray(self.cur[ino]), []
            elif op == 'D':
                self.dents[f[2]], self.dpend[f[2]] = dict(self.ents.get(f[2], {})), []
            elif op == 'R':
                od, ol, nd, nl, flags = f[2], f[3], f[4], f[5], int(f[6])
                if flags & 2:  # RENAME_EXCHANGE
                    a, b = self.ents[od][ol], self.ents[nd][nl]
                    self._dir_op(od, ('set', ol, b))
                    self._dir_op(nd, ('set', nl, a))
                elif od == nd:
                    self._dir_op(od, ('mv', ol, nl))
                else:
                    ino = self.ents[od][ol]
                    self._dir_op(od, ('del', ol))
                    self._dir_op(nd, ('set', nl, ino))
            elif op == 'U' or op == 'X':
                self._dir_op(f[2], ('del', f[3]))
            elif op == 'M':
                self._dir_op(f[2], ('set', f[3], '/'))
                sub = os.path.normpath(os.path.join(f[2], f[3]))
                self.ents[sub], self.dents[sub], self.dpend[sub] = {}, {}, []
            else:
                raise ValueError('journal: ' + line)

    def image(self, kind, rng=None):
        """{relative path: bytes} of one image."""
        if kind == 'kill':
            ents = self.ents
            files = {ino: bytes(b) for ino, b in self.cur.items()}
        else:
            ents = {}
            for d, base in self.dents.items():
                e = dict(base)
                for op in self.dpend.get(d, []):
                    if kind == 'dropw' or (kind == 'cut' and rng.random() < 0.5):
                        apply_dir_op(e, op)
                ents[d] = e
            files = {}
            for ino, base in self.dur.items():
                b = bytearray(base)
                for op in self.pend[ino]:
                    if op[0] == 'w':
                        if kind == 'cut':
                            torn_write(b, op, rng)
                    elif kind != 'cut' or rng.random() < 0.5:
                        apply_file_op(b, op)
                files[ino] = bytes(b)
        out = {}

        def walk(d, prefix):
            for name, v in ents.get(d, {}).items():
                if v == '/':
                    walk(os.path.normpath(os.path.join(d, name)), prefix + name + '/')
                else:
                    out[prefix + name] = files[v]
        walk('.', '')
        return out


def apply_dir_op(e, op):
    if op[0] == 'set':
        e[op[1]] = op[2]
    elif op[0] == 'del':
        e.pop(op[1], None)
    elif op[0] == 'mv' and op[1] in e:
        e[op[2]] = e.pop(op[1])


def apply_file_op(b, op):
    if op[0] == 'w':
        off, data = op[1], op[2]
        if len(b) < off + len(data):
            b.extend(bytes(off + len(data) - len(b)))
        b[off:off + len(data)] = data
    elif op[0] == 't':
        if op[1] < len(b):
            del b[op[1]:]
        else:
            b.extend(bytes(op[1] - len(b)))
    elif op[0] == 'p':
        end = min(len(b), op[1] + op[2])
        if op[1] < end:
            b[op[1]:end] = bytes(end - op[1])


def torn_write(b, op, rng):
    """A write kept (35%), lost (30%) or torn at 512-byte sectors."""
    r = rng.random()
    if r < 0.35:
        apply_file_op(b, op)
        return
    if r < 0.65:
        return
    off, data = op[1], op[2]
    end = off + len(data)
    size = len(b)
    last_kept = 0
    s = off - off % SECTOR
    while s < end:
        lo, hi = max(s, off), min(s + SECTOR, end)
        if rng.random() < 0.5:
            if len(b) < hi:
                b.extend(bytes(hi - len(b)))
            b[lo:hi] = data[lo - off:hi - off]
            last_kept = hi
        s += SECTOR
    # The size grown to the write's end, or only as far as its last sector
    # that reached the disk.
    want = max(size, end if rng.random() < 0.5 else last_kept)
    if len(b) < want:
        b.extend(bytes(want - len(b)))
    elif len(b) > want:
        del b[want:]


def image_digest(img):
    h = hashlib.sha1()
    for name in sorted(img):
        h.update(name.encode() + b'\0' + hashlib.sha1(img[name]).digest())
    return h.hexdigest()


def write_image(img, root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    for name, data in img.items():
        p = os.path.join(root, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, 'wb') as f:
            f.write(data)


def folder_files(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, 'rb') as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


# ---- the tools ----------------------------------------------------------------

class Tools:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.vaultctl = os.path.join(self.build, 'tools/vaultctl/vaultctl')
        self.vaultpack = os.path.join(self.build, 'tools/vaultpack/vaultpack')
        self.fixture = os.path.join(self.build, 'tests/powercut/powercut_fixture')
        self.preload = os.path.join(self.build, 'tests/powercut/libpowercut_preload.so')
        for p in (self.vaultctl, self.vaultpack, self.fixture, self.preload):
            if not os.path.exists(p):
                sys.exit('missing ' + p + ': build the tree first')

    def run(self, args, cwd, env=None, check=False):
        exe = self.vaultpack if args[0] == 'vaultpack' else self.vaultctl
        e = dict(os.environ)
        e.update(env or {})
        p = subprocess.run([exe] + args[1:], cwd=cwd, env=e, capture_output=True, timeout=600)
        out, err = p.stdout.decode(errors='replace'), p.stderr.decode(errors='replace')
        if check and p.returncode != 0:
            raise RuntimeError('%s in %s: %d\n%s' % (' '.join(args), cwd, p.returncode, err[-2000:]))
        return p.returncode, out, err


def said(err):
    """The line of a failed run worth reporting."""
    lines = [l for l in err.splitlines() if l.strip() and not l.startswith('archive: ')]
    for l in lines:
        if 'failed with error' in l:
            return l.strip()[:300]
    for l in reversed(lines):
        if 'err' in l.lower() or 'fail' in l.lower() or 'exists' in l:
            return l.strip()[:300]
    return lines[-1].strip()[:300] if lines else ''


def json_stream(text):
    dec, i, out = json.JSONDecoder(), 0, []
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i >= len(text):
            return out
        obj, i = dec.raw_decode(text, i)
        out.append(obj)


def fingerprint(tools, cwd, arch, extra, names=None):
    """(rc, message, state): the slices, and every item with its data's SHA-1.
    With the names known, one run reads them beside the list."""
    if names is None:
        rc, out, err = tools.run(['vaultctl', '-f', arch, '-m', 'readonly', '-l'] + extra, cwd)
        if rc:
            return rc, said(err), None
        names = [i['name'] for i in json_stream(out)[0]['items']]
    args = []
    for name in sorted(names):
        args += ['-g', name, '--sha1']
    rc, out, err = tools.run(['vaultctl', '-f', arch, '-m', 'readonly', '-s', '-l'] + args + extra, cwd)
    if rc:
        return rc, 'read: ' + said(err), None
    objs = json_stream(out)
    slices = tuple((s['slice_id'], s['deleted']) for s in objs[0]['slices'])
    items = sorted(objs[1]['items'], key=lambda i: i['name'])
    if [i['name'] for i in items] != sorted(names):
        return 1, 'the items listed changed between two runs', None
    shas = [o.get('sha1') for o in objs[2:]]
    return 0, '', (slices, tuple((it['name'], it['size'], it['complete'], sha) for it, sha in zip(items, shas)))


# ---- scenarios ------------------------------------------------------------------

def data(seed, n):
    return random.Random(seed).randbytes(n)


class Fixture:
    def __init__(self, tools, top):
        self.tools, self.top = tools, top
        self.root, self.inp = os.path.join(top, 'root'), os.path.join(top, 'in')
        os.makedirs(self.root)
        os.makedirs(self.inp)

    def file(self, name, seed, n):
        p = os.path.join(self.inp, name)
        if not os.path.exists(p):
            with open(p, 'wb') as f:
                f.write(data(seed, n))
        return p

    def vc(self, *args):
        self.tools.run(['vaultctl'] + list(args), self.root, check=True)

    def script(self, name, text):
        p = os.path.join(self.inp, name + '.fixture')
        with open(p, 'w') as f:
            f.write(text)
        subprocess.run([self.tools.fixture, self.root, name, p], check=True, capture_output=True)


ITEMS = ('slice full\nput a 300000 1\nput b 600000 2\nhole b 4096 8192\nput c 300000 3\nfinish\ncommit\n')


def reuse_fixture(fx):
    """A split archive whose newest commits reuse space removes freed."""
    s = ['--split', '1M']
    args = ['-f', 'a.vlt', '-m', 'rewrite'] + s + ['-C', 'full']
    for i in range(40):
        args += ['-p', 's%02d' % i, '--src-file', fx.file('s%02d' % i, 100 + i, 3000 + 500 * i)]
    for i, n in enumerate((600000, 900000, 1200000)):
        args += ['-p', 'big%d' % i, '--src-file', fx.file('big%d' % i, 200 + i, n)]
    fx.vc(*(args + ['-F']))
    args = ['-f', 'a.vlt', '-m', 'rewrite'] + s + ['-C', 'inc']
    for i in range(0, 10):
        args += ['-p', 's%02d' % i, '--src-file', fx.file('s%02d.v2' % i, 300 + i, 4000 + 300 * i)]
    fx.vc(*(args + ['-F']))
    args = ['-f', 'a.vlt', '-m', 'rewrite'] + s + ['-C', 'inc', '-r', 'big0', '-r', 'big1']
    for i in range(20, 30):
        args += ['-r', 's%02d' % i]
    fx.vc(*(args + ['-F']))
    for k in range(2):
        fx.vc('-f', 'a.vlt', '-m', 'rewrite', *s, '-C', 'inc', '-p', 'n%d' % k, '--src-file',
              fx.file('n%d' % k, 400 + k, 20000), '-F')
    args = ['-f', 'a.vlt', '-m', 'rewrite'] + s + ['-C', 'inc']
    for i in range(10):
        args += ['-p', 'm%d' % i, '--src-file', fx.file('m%d' % i, 500 + i, 30000 + 7000 * i)]
    for i in range(10, 15):
        args += ['-p', 's%02d' % i, '--src-file', fx.file('s%02d.v3' % i, 600 + i, 9000)]
    args += ['-r', 's30', '-r', 's31', '--link', '--src-name', 'm1', '--dst-name', 'm1.link']
    fx.vc(*(args + ['-F']))


def freed_fixture(fx, settled=True):
    """Two full slices, the first removed and its space left unpunched; settled:
    two commits more, after which no earlier commit holds that space."""
    for k in range(2):
        args = ['-f', 'a.vlt', '-m', 'rewrite', '--punch-min', '1G', '-C', 'full']
        for i in range(4 * k, 4 * k + 4):
            args += ['-p', 'f%d' % i, '--src-file', fx.file('f%d' % i, 700 + i, 300000 + 50000 * i)]
        fx.vc(*(args + ['-F']))
    fx.vc('-f', 'a.vlt', '-m', 'rewrite', '--punch-min', '1G', '--slice-rm', '1')
    for k in range(2 if settled else 0):
        fx.vc('-f', 'a.vlt', '-m', 'rewrite', '--punch-min', '1G', '-C', 'inc', '-p', 'g%d' % k, '--src-file',
              fx.file('g%d' % k, 720 + k, 5000), '-F')


def uncounted_pages_fixture(fx):
    """Pages past the end of a data volume that no commit counts."""
    fx.vc('-f', 'a.vlt', '-m', 'rewrite', '--split', '1M', '-C', 'full', '-p', 'y', '--src-file',
          fx.file('y', 7, 3000000), '-F')
    with open(os.path.join(fx.root, 'a.vlt.1'), 'ab') as f:
        f.write(bytes(8 * 4096))


def slices_fixture(fx, extra=()):
    for k in range(3):
        fx.vc('-f', 'a.vlt', '-m', 'rewrite', '--split', '1M', *extra, '-C', 'full' if k == 0 else 'inc',
              '-p', 'x%d' % k, '--src-file', fx.file('x%d' % k, 800 + k, 700000),
              '-p', 'y', '--src-file', fx.file('y%d' % k, 810 + k, 20000 + k), '-F')


def replicate_fixture(fx, extra=()):
    fx.vc('-f', 'src.vlt', '-m', 'rewrite', '-C', 'full', '-p', 'r0', '--src-file', fx.file('r0', 900, 400000), '-F')
    fx.vc('-f', 'src.vlt', '-m', 'rewrite', '-C', 'inc', '-p', 'r1', '--src-file', fx.file('r1', 901, 900000),
          '-p', 'r2', '--src-file', fx.file('r2', 902, 30000), '-F')
    fx.vc('-f', 'a.vlt', '-m', 'rewrite', '--split', '1M', *extra, '-C', 'full', '-p', 't0', '--src-file',
          fx.file('t0', 910, 1500000), '-F')
    # The source lies outside the folder modelled: only the target is cut.
    for name in os.listdir(fx.root):
        if name.startswith('src.vlt'):
            shutil.move(os.path.join(fx.root, name), os.path.join(fx.inp, name))


def pack_fixture(fx):
    inner = os.path.join(fx.inp, 'inner')
    os.makedirs(inner)
    fx.tools.run(['vaultctl', '-f', 'inner.vlt', '-m', 'rewrite', '-C', 'full', '-p', 'q0', '--src-file',
                  fx.file('q0', 950, 500000), '-p', 'q1', '--src-file', fx.file('q1', 951, 70000), '-F'], inner,
                 check=True)
    fx.tools.run(['vaultctl', '-f', 'gw.arc', '-m', 'rewrite', '--set', 'type=zolt.nfs.0', '--set',
                  'producer=Corvane Backup Gateway', '-C', 'full', '-p', 'qlf', '--src-file',
                  os.path.join(inner, 'inner.vlt'), '-F'], fx.inp, check=True)


def pack_left_fixture(fx):
    """A destination that a run killed half way left uncommitted."""
    pack_fixture(fx)
    env = {'LD_PRELOAD': fx.tools.preload, 'POWERCUT_ROOT': fx.root, 'POWERCUT_KILL_AT': '12',
           'POWERCUT_JOURNAL': os.path.join(fx.inp, 'left')}
    rc, _, _ = fx.tools.run(['vaultpack', '-q', '-f', '../in/gw.arc', '-o', 'gw.new'], fx.root, env)
    if rc != -9:
        raise RuntimeError('the run to leave a destination ended with %d' % rc)


def killed_put(fx, at):
    """A split put killed before its call at: volumes and pages no commit counts."""
    env = {'LD_PRELOAD': fx.tools.preload, 'POWERCUT_ROOT': fx.root, 'POWERCUT_KILL_AT': str(at),
           'POWERCUT_JOURNAL': os.path.join(fx.inp, 'dead')}
    rc, _, _ = fx.tools.run(['vaultctl', '-f', 'a.vlt', '-m', 'rewrite', '--split', '1M', '-C', 'inc', '-p', 'dead',
                             '--src-file', fx.file('dead', 66, 2500000)], fx.root, env)
    if rc != -9:
        raise RuntimeError('the put to leave a dead writer ended with %d' % rc)


def plain_fixture(fx, extra=()):
    fx.vc('-f', 'a.vlt', '-m', 'rewrite', *extra, '-C', 'full', '-p', 'a', '--src-file', fx.file('a', 1, 300000),
          '-p', 'b', '--src-file', fx.file('b', 2, 40000), '-F')


PW = ['-P', 'secret']


class Scenario:
    def __init__(self, name, setup, command, extra=(), kind='inplace', pre_sound=True, arch='a.vlt'):
        self.name, self.setup, self.command = name, setup, command
        self.extra, self.kind, self.pre_sound, self.arch = list(extra), kind, pre_sound, arch


def scenarios():
    rw = ['vaultctl', '-f', 'a.vlt', '-m', 'rewrite']
    put_split = rw + ['--split', '1M', '-C', 'inc', '-p', 'w', '--src-file', '../in/w', '-F']
    return [
        Scenario('compact', reuse_fixture, rw + ['--split', '1M', '--compact']),
        Scenario('compact-plain', lambda fx: freed_fixture(fx, settled=False), rw + ['--compact']),
        Scenario('last-good-fix', lambda fx: fx.script('a.vlt', ITEMS + 'slice inc\nput d 200000 4\nfinish\ncommit\n'
                                                       'damage-tree 1\n'),
                 ['vaultctl', '-f', 'a.vlt', '--last-good=fix', '-c', '5'], pre_sound=False),
        Scenario('last-good-fix-split', lambda fx: fx.script('a.vlt', 'split 1048576\nslice full\nput a 900000 1\n'
                                                             'put b 1600000 2\nfinish\ncommit\nslice inc\n'
                                                             'put d 700000 4\nfinish\ncommit\nslice inc\n'
                                                             'put e 200000 5\nfinish\ncommit\ndamage-tree 1\n'),
                 ['vaultctl', '-f', 'a.vlt', '--last-good=fix', '-c', '5'], pre_sound=False),
        Scenario('punch-holes', freed_fixture, rw + ['--punch-holes']),
        Scenario('resparse', freed_fixture, rw + ['--resparse']),
        Scenario('slice-rm', slices_fixture, rw + ['--split', '1M', '--slice-rm', '2']),
        Scenario('slice-rm-range', slices_fixture, rw + ['--split', '1M', '--slice-rm', '1-2']),
        Scenario('slice-rm-first', slices_fixture, rw + ['--split', '1M', '--slice-rm', 'first']),
        Scenario('slice-rm-encrypted', lambda fx: slices_fixture(fx, PW), rw + ['--split', '1M', '--slice-rm', '2'] + PW,
                 extra=PW),
        Scenario('slice-rm-after-dead', lambda fx: (slices_fixture(fx), killed_put(fx, 14)),
                 rw + ['--split', '1M', '--slice-rm', '1']),
        Scenario('fix-dedup-split', lambda fx: fx.script('a.vlt', 'split 1048576\ndedup\nslice full\n'
                                                         'put a 900000 1\nput c 700000 3\nfinish\ncommit\n'
                                                         'forget-dedup\nslice inc\nput e 900000 1\nfinish\n'
                                                         'commit\n'),
                 rw + ['--split', '1M', '--fix-dedup']),
        Scenario('clean-orphan-split', lambda fx: fx.script('a.vlt', 'split 1048576\n' + ITEMS.replace(
            '300000', '900000') + 'orphan c\n'), rw + ['--split', '1M', '--clean-orphan']),
        Scenario('fix-dedup', lambda fx: fx.script('a.vlt', 'dedup\nslice full\nput a 300000 1\nput c 300000 3\n'
                                                   'finish\ncommit\nforget-dedup\nslice inc\nput e 300000 1\n'
                                                   'finish\ncommit\n'),
                 rw + ['--fix-dedup']),
        Scenario('clean-orphan', lambda fx: fx.script('a.vlt', ITEMS + 'orphan c\n'), rw + ['--clean-orphan']),
        Scenario('fix-space-usage', lambda fx: fx.script('a.vlt', ITEMS + 'skew-unused 8192\ncommit\n'),
                 rw + ['--fix-space-usage'], pre_sound=False),
        Scenario('fix-space-split', uncounted_pages_fixture, rw + ['--split', '1M', '--fix-space-usage'],
                 pre_sound=False),
        Scenario('replicate', replicate_fixture, rw + ['--split', '1M', '--replicate-from', '../in/src.vlt']),
        Scenario('replicate-encrypted', lambda fx: replicate_fixture(fx, PW),
                 rw + ['--split', '1M'] + PW + ['--replicate-from', '../in/src.vlt'], extra=PW),
        Scenario('vaultpack', pack_fixture, ['vaultpack', '-q', '-f', '../in/gw.arc', '-o', 'gw.new'], kind='pack',
                 arch='gw.new'),
        Scenario('vaultpack-again', pack_left_fixture, ['vaultpack', '-q', '-f', '../in/gw.arc', '-o', 'gw.new'],
                 kind='pack', arch='gw.new'),
        Scenario('put-plain', plain_fixture, rw + ['-C', 'inc', '-p', 'w', '--src-file', '../in/w', '-F'],
                 kind='writer'),
        Scenario('put-split', lambda fx: plain_fixture(fx, ('--split', '1M')), put_split, kind='writer'),
        Scenario('put-encrypted', lambda fx: plain_fixture(fx, ['--split', '1M'] + PW), put_split + PW, extra=PW,
                 kind='writer'),
        Scenario('put-autocommit', lambda fx: plain_fixture(fx, ('--split', '1M')),
                 rw + ['--split', '1M', '--autocommit-size', '300K', '-C', 'inc', '-p', 'w', '--src-file', '../in/w',
                       '-p', 'w2', '--src-file', '../in/a', '-F'], kind='writer'),
        Scenario('put-after-dead', lambda fx: (plain_fixture(fx, ('--split', '1M')), killed_put(fx, 14)), put_split,
                 kind='writer'),
        Scenario('create', lambda fx: None, put_split[:5] + ['--split', '1M', '-C', 'full'] + put_split[-5:],
                 kind='writer'),
    ]


# ---- the sweep --------------------------------------------------------------------

class Sweep:
    def __init__(self, tools, sc, work, images, seed, jobs):
        self.tools, self.sc, self.images, self.seed, self.jobs = tools, sc, images, seed, jobs
        self.work = os.path.join(work, sc.name)
        self.lock = threading.Lock()
        self.checked = {}  # image digest -> result
        self.rows = []  # (N, image kind, digest)

    def fixture(self):
        shutil.rmtree(self.work, ignore_errors=True)
        fx = Fixture(self.tools, os.path.join(self.work, 'base'))
        fx.file('w', 77, 2500000)
        fx.file('a', 1, 300000)
        fx.file('next', 99, 2500000)
        self.sc.setup(fx)
        self.base = fx.top

    def run_at(self, n, tag):
        """The command from the fixture, killed before call n (0: never)."""
        top = os.path.join(self.work, tag)
        shutil.rmtree(top, ignore_errors=True)
        shutil.copytree(self.base, top)
        root = os.path.join(top, 'root')
        model = Model(root)
        env = {'LD_PRELOAD': self.tools.preload, 'POWERCUT_ROOT': root,
               'POWERCUT_JOURNAL': os.path.join(top, 'journal'), 'POWERCUT_KILL_AT': str(n)}
        rc, _, err = self.tools.run(self.sc.command, root, env)
        with open(os.path.join(top, 'journal.log')) as f:
            journal = f.read()
        with open(os.path.join(top, 'journal.dat'), 'rb') as f:
            model.replay(journal, f.read())
        return top, root, model, rc, err, journal

    def check(self, img, digest):
        with self.lock:
            mine = digest not in self.checked
            if mine:
                self.checked[digest] = threading.Event()
            got = self.checked[digest]
        if not mine:
            if isinstance(got, threading.Event):
                got.wait()
            return self.checked[digest]
        res = self.check_image(img, digest)
        # Kept for a reproducer: the image as built, where a check failed or
        # it opened at a state the judgement needs to look at.
        if any(c in res for c in FAILURES) or res['fp'] not in (self.pre, self.post):
            write_image(img, os.path.join(res['top'], 'image'))
        else:
            shutil.rmtree(res['top'], ignore_errors=True)
        with self.lock:
            self.checked[digest] = res
        got.set()
        return res

    def check_image(self, img, digest):
        top = os.path.join(self.work, 'img-' + digest[:12])
        write_image(img, os.path.join(top, 'root'))
        if not os.path.exists(os.path.join(top, 'in')):
            os.symlink(os.path.join(self.base, 'in'), os.path.join(top, 'in'))
        root = os.path.join(top, 'root')
        sc, t, x = self.sc, self.tools, self.sc.extra
        res = {'top': top}
        if not os.path.exists(os.path.join(root, sc.arch)) and self.pre == 'absent':
            res['fp'] = 'absent'
        else:
            rc, msg, fp = fingerprint(t, root, sc.arch, x)
            res['fp'] = fp if not rc else ('unopenable', rc, msg)
            if rc and 'no archive yet' in msg:
                res['fp'] = 'absent'  # a creation that stopped before its first commit
                rc = 0
            if rc:
                # As the fixture was (a damaged archive) is no failure here.
                if res['fp'] != self.pre:
                    res['open'] = '%d %s' % (rc, msg)
                return res
        if fp_sound(self, res['fp']) and res['fp'] != 'absent':
            rc, out, err = t.run(['vaultctl', '-f', sc.arch, '--validate-all'] + x, root)
            if rc and (rc, said(err)) == self.pre_validate:
                res['at-pre'] = True  # the fixture's damage, not repaired yet
                return res
            if rc:
                res['validate'] = '%d %s' % (rc, said(err) or out[-300:])
        if not fp_sound(self, res['fp']):
            return res
        if sc.kind == 'pack':
            if res['fp'] == self.post:
                return res  # committed: a run again is refused, as it should be
            rc, _, err = t.run(sc.command, root)
            if rc:
                res['next'] = '%d %s' % (rc, said(err))
                return res
            rc, msg, fp = fingerprint(t, root, sc.arch, x)
            if fp != self.post:
                res['next-read'] = 'after the next run: %s' % (msg or 'not the final state')
            return res
        absent = res['fp'] == 'absent'
        put = ['vaultctl', '-f', sc.arch, '-m', 'rewrite', '--split', '1M', '-C', 'full' if absent else 'inc',
               '-p', 'zz.next', '--src-file', '../in/next', '-F'] + x
        rc, _, err = t.run(put, root)
        if rc and 'is not finished' in err:
            rc, _, err = t.run([a for a in put if a not in ('-C', 'inc')], root)
        if rc:
            res['next'] = '%d %s' % (rc, said(err))
            return res
        had = () if absent else res['fp'][1]
        rc, msg, fp = fingerprint(t, root, sc.arch, x, [i[0] for i in had] + ['zz.next'])
        want = hashlib.sha1(data(99, 2500000)).hexdigest()
        if rc or fp is None:
            res['next-read'] = '%d %s' % (rc, msg)
        else:
            before = {i[0]: i for i in had}
            after = {i[0]: i for i in fp[1]}
            nxt = after.pop('zz.next', None)
            if nxt is None or nxt[3] != want or after != before:
                res['next-read'] = 'items after the next put differ: %s' % sorted(
                    set(before.items()) ^ set(after.items()))[:4]
        rc, out, err = t.run(['vaultctl', '-f', sc.arch, '--validate-all'] + x, root)
        if rc:
            res['next-validate'] = '%d %s' % (rc, said(err) or out[-300:])
        return res

    def one_call(self, n, total):
        tag = 'run-%04d' % n
        if n <= total:
            top, root, model, rc, err, journal = self.run_at(n, tag)
            if rc != -9:
                return [(n, 'harness', 'the run ended (%d) before call %d: %s' % (rc, n, said(err)))]
        else:
            top, root, model, rc, err = self.full
        out = []
        kill = model.image('kill')
        if kill != folder_files(root):
            out.append((n, 'harness', 'the modelled kill image differs from the folder the kill left'))
        imgs = [('kill', kill), ('drop', model.image('drop')), ('dropw', model.image('dropw'))]
        for k in range(self.images):
            rng = random.Random('%s/%d/%d/%d' % (self.sc.name, self.seed, n, k))
            imgs.append(('cut%d' % k, model.image('cut', rng)))
        seen = set()
        for kind, img in imgs:
            d = image_digest(img)
            if d in seen:
                continue
            seen.add(d)
            self.check(img, d)
            out.append((n, kind, d))
        if n <= total:
            shutil.rmtree(top, ignore_errors=True)
        return out

    def sweep(self):
        self.fixture()
        pre_dir = os.path.join(self.work, 'pre')
        shutil.copytree(self.base, pre_dir)
        if not os.path.exists(os.path.join(pre_dir, 'root', self.sc.arch)):
            self.pre = 'absent'
        else:
            rc, msg, self.pre = fingerprint(self.tools, os.path.join(pre_dir, 'root'), self.sc.arch, self.sc.extra)
            if rc:
                self.pre = 'absent' if 'no archive yet' in msg else ('unopenable', rc, msg)
        self.pre_validate = None
        if not self.sc.pre_sound and isinstance(self.pre, tuple) and self.pre[0] != 'unopenable':
            rc, _, err = self.tools.run(['vaultctl', '-f', self.sc.arch, '--validate-all'] + self.sc.extra,
                                        os.path.join(pre_dir, 'root'))
            self.pre_validate = (rc, said(err)) if rc else None
        top, root, model, rc, err, journal = self.run_at(0, 'full')
        self.full = (top, root, model, rc, err)
        self.rc = rc
        calls = [int(l.split(' ')[0]) for l in journal.splitlines()]
        total = calls[-1] if calls else 0
        if sorted(set(calls)) != list(range(1, total + 1)) or calls != sorted(calls):
            return 'harness: the journal misses calls'

        self.total = total
        rc2, msg, self.post = fingerprint(self.tools, root, self.sc.arch, self.sc.extra)
        if rc or rc2:
            return 'the command itself failed: %d %s / %d %s' % (rc, said(err), rc2, msg)
        if self.dry:
            return None
        with cf.ThreadPoolExecutor(self.jobs) as ex:
            for rows in ex.map(lambda n: self.one_call(n, total), range(1, total + 2)):
                self.rows.extend(rows)
        return None

    def unsynced_at_exit(self):
        """What a run that reported success left unstable: {name: 'W 2 T 1'}."""
        model = self.full[2]
        names = {}
        for d, e in model.ents.items():
            for name, v in e.items():
                names.setdefault(v, os.path.normpath(os.path.join(d, name)))
        out = {}
        for ino, ops in model.pend.items():
            kinds = [o[0].upper() for o in ops if o[0] != 'p']  # a punch lost frees nothing: harmless
            if kinds and ino in names:
                out[names[ino]] = ' '.join('%s %d' % (k, kinds.count(k)) for k in sorted(set(kinds)))
        for d, ops in model.dpend.items():
            if ops:
                out[d + '/'] = 'entries %d' % len(ops)
        return out

    def faults(self):
        """{class: [(N, kind, message, image dir)]}"""
        out = {}
        left = self.unsynced_at_exit() if self.rc == 0 else {}
        if left:
            out['unsynced-at-exit'] = [(self.total + 1, 'journal', ', '.join(
                '%s: %s' % kv for kv in sorted(left.items())), self.full[0])]
        allowed = {self.pre, self.post}
        for n, kind, d in self.rows:
            if kind == 'kill' and 'open' not in self.checked[d]:
                allowed.add(self.checked[d]['fp'])
        for n, kind, d in self.rows:
            if kind == 'harness':
                out.setdefault('harness', []).append((n, '', d, ''))
                continue
            r = self.checked[d]
            found = [(c, r[c]) for c in FAILURES if c in r]
            if 'open' not in r and r['fp'] not in allowed:
                found.append(('state', 'opens at a state the command never made: %s' % describe(self, r['fp'])))
            if n == self.total + 1 and self.rc == 0 and 'open' not in r and (r['fp'] != self.post or 'at-pre' in r):
                found.append(('after-success', 'a cut after exit 0 leaves %s' % (
                    'the damage it repaired' if 'at-pre' in r else describe(self, r['fp']))))
            for c, msg in found:
                out.setdefault(c, []).append((n, kind, msg, r['top']))
        return out


def fp_sound(sw, fp):
    return fp is not None and fp[0] != 'unopenable' and (sw.sc.pre_sound or fp != sw.pre)


def describe(sw, fp):
    if fp == sw.pre:
        return 'the fixture\'s state'
    if not isinstance(fp, tuple) or fp[0] == 'unopenable':
        return str(fp)
    names = {i[0] for i in fp[1]}
    post = {i[0] for i in sw.post[1]} if isinstance(sw.post, tuple) else set()
    return '%d items, slices %s (missing beside the final state: %s)' % (len(fp[1]), [s[0] for s in fp[0] if not s[1]],
                                                                        sorted(post - names)[:5])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default='build')
    ap.add_argument('--only', default='')
    ap.add_argument('--images', type=int, default=3, help='random cut images per call')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--jobs', type=int, default=3)
    ap.add_argument('--work', default='/tmp/powercut-sweep')
    ap.add_argument('--list', action='store_true')
    ap.add_argument('--dry', action='store_true', help='fixtures and whole runs only: the call counts')
    a = ap.parse_args()
    all_sc = scenarios()
    if a.list:
        for s in all_sc:
            print(s.name, ' '.join(s.command))
        return 0
    tools = Tools(a.build)
    only = [s for s in a.only.split(',') if s]
    unknown = set(only) - {s.name for s in all_sc}
    if unknown:
        sys.exit('unknown scenario: %s' % ', '.join(sorted(unknown)))
    bad = 0
    for sc in all_sc:
        if only and sc.name not in only:
            continue
        sw = Sweep(tools, sc, a.work, a.images, a.seed, a.jobs)
        sw.dry = a.dry
        failed = sw.sweep()
        if failed:
            print('%-16s %s' % (sc.name, failed), flush=True)
            bad += 1
            continue
        faults = sw.faults()
        # Only the images a fault names stay on disk.
        keep = {row[3] for rows in faults.values() for row in rows}
        for res in sw.checked.values():
            if res['top'] not in keep:
                shutil.rmtree(res['top'], ignore_errors=True)
        images = sum(1 for r in sw.rows if r[1] != 'harness')
        print('%-16s calls %d, images %d (%d distinct), faults: %s' % (
            sc.name, sw.total, images, len(sw.checked),
            ', '.join('%s %d' % (c, len(v)) for c, v in sorted(faults.items())) or 'none'), flush=True)
        for c, v in sorted(faults.items()):
            # One line per message (numbers aside), with its first image.
            by_msg = {}
            for row in v:
                by_msg.setdefault(re.sub(r'[0-9]+', 'N', row[2]), []).append(row)
            for rows in sorted(by_msg.values(), key=len, reverse=True):
                n, kind, msg, top = rows[0]
                calls = sorted({x[0] for x in rows})
                print('    %-14s %d at calls %s: first %s image at call %d: %s\n%18s%s' % (
                    c, len(rows), compact_ranges(calls), kind, n, msg, '', top), flush=True)
        bad += bool(faults)
    return 1 if bad else 0


def compact_ranges(ns):
    out, i = [], 0
    while i < len(ns):
        j = i
        while j + 1 < len(ns) and ns[j + 1] == ns[j] + 1:
            j += 1
        out.append(str(ns[i]) if i == j else '%d-%d' % (ns[i], ns[j]))
        i = j + 1
    return ','.join(out) if len(out) <= 8 else ','.join(out[:8]) + ',...'


if __name__ == '__main__':
    sys.exit(main())
