"""Ctrl-C stops a long graph call: it raises KeyboardInterrupt instead of running on."""
import subprocess
import sys
import textwrap

import pytest

# A graph on which each call below would run for many minutes; the child process is
# interrupted shortly after the call starts, and must finish well within the timeout.
CHILD = textwrap.dedent("""
    import os, signal, sys, threading
    import numpy as np
    from vuv_evu_dirozu import graph

    n, m = 300_000, 1_500_000
    rng = np.random.default_rng(5)
    u = rng.integers(0, n, m)
    v = rng.integers(0, n, m)
    keep = u != v
    src = np.concatenate([u[keep], v[keep]])
    dst = np.concatenate([v[keep], u[keep]])
    order = np.lexsort((dst, src))
    indices = dst[order].astype(np.int64)
    indptr = np.zeros(n + 1, np.int64)
    np.cumsum(np.bincount(src, minlength=n), out=indptr[1:])
    calls = {
        "betweenness": lambda: graph.betweenness_centrality(indptr, indices, n),
        "path_length": lambda: graph.average_shortest_path_length(indptr, indices, n),
        "path_length_sampled": lambda: graph.average_shortest_path_length_sampled(indptr, indices, n, n),
    }
    threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        calls[sys.argv[1]]()
    except KeyboardInterrupt:
        print("interrupted")
    else:
        print("finished")
""")


@pytest.mark.parametrize("call", ["betweenness", "path_length", "path_length_sampled"])
def test_ctrl_c_stops_the_call(call):
    r = subprocess.run([sys.executable, "-c", CHILD, call], capture_output=True, text=True, timeout=120)
    assert r.stdout.strip() == "interrupted", r.stderr
