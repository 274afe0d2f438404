import pytest

from graph_helpers import GRAPHS, to_csr


@pytest.fixture(params=sorted(GRAPHS))
def named_graph(request):
    G = GRAPHS[request.param]
    return request.param, G, to_csr(G)
