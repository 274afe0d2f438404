"""Long calls let other Python threads run while they work."""
import threading
import time

import networkx as nx
import pytest

from vuv_evu_dirozu import graph

from graph_helpers import to_csr

BIG = to_csr(nx.gnm_random_graph(2500, 10000, seed=21))
# A long cycle keeps the multi-source search busy for thousands of levels.
CYCLE = to_csr(nx.cycle_graph(8000))


@pytest.mark.parametrize("call", [
    lambda: graph.betweenness_centrality(*BIG),
    lambda: graph.average_shortest_path_length(*CYCLE),
    lambda: graph.average_shortest_path_length_sampled(*CYCLE, 8000),
], ids=["betweenness", "path_length", "path_length_sampled"])
def test_other_threads_run_during_the_call(call):
    window = {}

    def work():
        window["start"] = time.monotonic()
        call()
        window["end"] = time.monotonic()

    worker = threading.Thread(target=work)
    marks = []
    worker.start()
    while worker.is_alive():
        marks.append(time.monotonic())
        time.sleep(0.0005)
    worker.join()
    inside = [m for m in marks if window["start"] < m < window["end"]]
    # Holding the GIL would leave at most a stray mark or two inside the call (one at
    # either edge, where the worker still runs Python code).
    assert len(inside) >= 5, (len(inside), window["end"] - window["start"])
