"""Fixtures shared by the test files."""

import pytest


@pytest.fixture
def two_node_cluster(monkeypatch):
    """A Ray cluster of two nodes of one CPU each on loopback, this process connected to
    it; yields the set of its node ids, and stops it all after the test."""
    ray = pytest.importorskip("ray")
    from ray._private import ray_constants
    from ray.cluster_utils import Cluster

    # ray.init replaces a loopback address by the machine's own address when clusters are
    # enabled; the nodes here listen on loopback only.
    monkeypatch.setattr(ray_constants, "ENABLE_RAY_CLUSTER", False)
    cluster = Cluster(initialize_head=True, connect=False,
                      head_node_args={"node_ip_address": "127.0.0.1", "num_cpus": 1,
                                      "include_dashboard": False})
    try:
        cluster.add_node(node_ip_address="127.0.0.1", num_cpus=1)
        cluster.wait_for_nodes()
        ray.init(address=cluster.address, _node_ip_address="127.0.0.1", log_to_driver=False)
        nodes = {node["NodeID"] for node in ray.nodes() if node["Alive"]}
        assert len(nodes) == 2
        yield nodes
    finally:
        ray.shutdown()
        cluster.shutdown()
