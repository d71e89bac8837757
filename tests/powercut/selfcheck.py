#!/usr/bin/env python3
"""The harness against a hand-made case: powercut_selfcheck_writer's calls,
journaled by the preload, killed at chosen calls, and the images the model
builds from them compared with what those calls must leave.

    python3 selfcheck.py PRELOAD WRITER
"""
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sweep import Model, folder_files  # noqa: E402

A, B = b'A' * 512, b'B' * 512
OPS = ['N . f', 'W', 'S', 'D .', 'W', 'T', 'N . g', 'W', 'R . g . h 0', 'U . old', 'M . sub', 'A', 'W', 'S',
       'L . t', 'P', 'N . r', 'W']
failures = []


def expect(what, got, want):
    if got != want:
        failures.append('%s: got %r, want %r' % (what, got, want))


def run(preload, writer, top, kill_at):
    root = os.path.join(top, 'root')
    os.makedirs(root)
    with open(os.path.join(root, 'old'), 'wb') as f:
        f.write(b'O' * 2048)
    model = Model(root)
    env = dict(os.environ, LD_PRELOAD=preload, POWERCUT_ROOT=root, POWERCUT_JOURNAL=os.path.join(top, 'j'),
               POWERCUT_KILL_AT=str(kill_at))
    p = subprocess.run([writer, root], env=env, capture_output=True)
    expect('exit of a run killed at %d' % kill_at, p.returncode, -9 if kill_at else 0)
    journal = open(os.path.join(top, 'j.log')).read()
    model.replay(journal, open(os.path.join(top, 'j.dat'), 'rb').read())
    expect('the kill image at %d beside the folder' % kill_at, model.image('kill'), folder_files(root))
    return model, journal


def main(preload, writer):
    with tempfile.TemporaryDirectory() as tmp:
        model, journal = run(preload, writer, os.path.join(tmp, 'whole'), 0)
        ops = [' '.join(l.split(' ')[1:]) for l in journal.splitlines()]
        # Inode numbers and data positions left out.
        got = [o if o.split(' ')[0] in ('D', 'R', 'U', 'M') else ' '.join(o.split(' ')[:3]) if o[0] in 'NL'
               else o[0] for o in ops]
        expect('the calls journaled', got, OPS)
        expect('kill after the end', model.image('kill'), {'f': bytes(256), 'h': b'hello', 't': b'tmp',
                                                            'r': b'moved'})
        # Every unsynced write lost, the truncate and the punch kept; the
        # folder as of its sync, or with every later entry change.
        expect('drop after the end', model.image('drop'), {'f': bytes(256), 'old': b'O' * 2048})
        expect('dropw after the end', model.image('dropw'), {'f': bytes(256), 'h': b'', 't': b'tmp', 'r': b''})

        # Before call 5 everything made is stable: every image is the kill's.
        model, _ = run(preload, writer, os.path.join(tmp, 'k5'), 5)
        want = {'f': A + A, 'old': b'O' * 2048}
        for kind in ('kill', 'drop', 'dropw'):
            expect('%s before call 5' % kind, model.image(kind), want)
        expect('a cut before call 5', model.image('cut', random.Random(1)), want)

        # Before call 7: the B write and the truncate are not stable.  Each
        # sector of f is A's, B's or zeros past A's end; the truncate kept
        # or not, at any order of the two.
        model, _ = run(preload, writer, os.path.join(tmp, 'k7'), 7)
        expect('kill before call 7', model.image('kill'), {'f': A[:256], 'old': b'O' * 2048})
        seen = set()
        for seed in range(300):
            f = model.image('cut', random.Random(seed))['f']
            sectors = [f[i:i + 512] for i in range(0, len(f), 512)]
            ok = len(f) in (256, 1024, 1536) and all(
                s in (A[:len(s)], B[:len(s)], bytes(len(s))) for s in sectors) and f[:256] == A[:256]
            if not ok:
                failures.append('a cut before call 7 left f as %r' % f[:40])
            seen.add((len(f), tuple(s[:1] for s in sectors)))
        for case, want in (('untouched', (1024, (b'A', b'A'))), ('written whole', (1536, (b'A', b'B', b'B'))),
                           ('torn: the second sector lost', (1536, (b'A', b'A', b'B'))),
                           ('torn: the last sector lost, the size grown', (1536, (b'A', b'B', b'\0'))),
                           ('cut', (256, (b'A',)))):
            if want not in seen:
                failures.append('no cut before call 7 gave f %s %r' % (case, want))
    for f in failures:
        print('FAIL', f)
    print('%d passed, %d failed' % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
