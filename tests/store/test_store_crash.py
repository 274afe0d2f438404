"""Crash safety with real processes: a writer is killed with SIGKILL at an arbitrary
moment; reopening must show exactly the state after its last reported commit (or the one
after it, when the kill landed between a commit and its report), with a clean tree."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from vuv_evu_dirozu.store import Store

# The deterministic history both sides replay: commit i applies steps(i).
HISTORY = textwrap.dedent('''
    def value(k, i):
        n = 20000 if k % 7 == 0 else (5000 if k % 5 == 0 else 60)
        return bytes([(k + i) % 256]) * n

    def steps(i, per_commit):
        out = []
        for j in range(per_commit):
            k = i * per_commit + j
            out.append(("insert", k, value(k, i)))
            if k % 4 == 3:
                out.append(("delete", k - 2, None))
            if k % 6 == 5:
                out.append(("insert", k // 2, value(k, i)))  # replace an older key
        return out
''')

WRITER = HISTORY + textwrap.dedent('''
    import sys
    from vuv_evu_dirozu.store import Store
    path, mode, per_commit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    s = Store.open(path)
    if mode == "wal":
        s.enable_wal_mode()
    root = s.create_tree()
    print("ready", root, flush=True)
    i = 0
    while True:
        ops = steps(i, per_commit)
        if per_commit > 1:
            s.begin_write()
        for op, k, v in ops:
            if op == "insert":
                s.insert(root, k, v)
            else:
                s.delete(root, k)
        if per_commit > 1:
            s.commit()
        if mode == "wal" and i % 10 == 9:
            s.checkpoint()
        print(i, flush=True)
        i += 1
''')

namespace = {}
exec(HISTORY, namespace)


def apply(model, ops):
    for op, k, v in ops:
        if op == "insert":
            model[k] = v
        else:
            model.pop(k, None)


def states_after(reported, per_commit):
    """The states the store may hold once `reported` steps were reported done: exactly
    those steps, or the next one as well when the kill landed between its commit and
    its report. A step of one key is up to three auto-commits (insert, delete, replace),
    so there the kill may also land between them and leave any prefix of the next step."""
    model = {}
    for i in range(reported):
        apply(model, namespace["steps"](i, per_commit))
    states = [sorted(model.items())]
    following = namespace["steps"](reported, per_commit)
    units = [[op] for op in following] if per_commit == 1 else [following]
    for unit in units:
        apply(model, unit)
        states.append(sorted(model.items()))
    return states


@pytest.mark.parametrize("mode", ["journal", "wal"])
@pytest.mark.parametrize("per_commit, kill_after", [(1, 25), (1, 60), (30, 6), (30, 15)])
def test_kill_during_writes_keeps_every_commit(tmp_path, mode, per_commit, kill_after):
    path = str(tmp_path / "crash.db")
    proc = subprocess.Popen([sys.executable, "-c", WRITER, path, mode, str(per_commit)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ))
    try:
        first = proc.stdout.readline().split()
        assert first[:1] == ["ready"], proc.stderr.read()
        root = int(first[1])
        last = -1
        for line in proc.stdout:
            last = int(line)
            if last + 1 >= kill_after:
                break
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        # The writer may have reported more commits before the signal landed.
        for line in proc.stdout:
            last = int(line)
    finally:
        proc.kill()
        proc.wait()
    assert last + 1 >= kill_after, proc.stderr.read()

    s = Store.open(path)
    assert s.is_wal_mode() == (mode == "wal")
    got = s.full_scan(root)
    allowed = states_after(last + 1, per_commit)
    assert got in allowed, f"state matches no commit between step {last + 1} and {last + 2}"
    assert s.check_integrity(root) == []
    # The recovered store takes new writes normally.
    s.insert(root, -1, b"after the crash")
    assert s.get(root, -1) == b"after the crash"
    assert s.check_integrity(root) == []


def test_uncommitted_transaction_is_lost_on_drop(tmp_path):
    path = str(tmp_path / "drop.db")
    s = Store.open(path)
    root = s.create_tree()
    s.insert(root, 1, b"kept")
    s.begin_write()
    s.insert(root, 2, b"lost")
    s.insert(root, 3, b"x" * 30000)
    del s
    again = Store.open(path)
    assert again.full_scan(root) == [(1, b"kept")]
    assert again.check_integrity(root) == []
