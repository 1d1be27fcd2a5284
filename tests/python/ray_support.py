"""A local Ray cluster for the tests: a head and a second node process on this
machine, one CPU each, on the loopback interface."""

import faulthandler
import os
import sys

# Read by Ray when it is imported, and inherited by every node and worker
# process: no usage reports, and every node on the loopback interface.
os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import ray  # noqa: E402
import ray.cloudpickle  # noqa: E402
from ray.cluster_utils import Cluster  # noqa: E402

LOOPBACK = "127.0.0.1"
NODE = dict(num_cpus=1, object_store_memory=80 << 20, node_ip_address=LOOPBACK)
# Far above what the tests need on a loaded machine; a hang fails the run loudly.
WATCHDOG_S = 600


def start_cluster():
    """Starts the two nodes and connects this process; returns the cluster."""
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
    cluster = Cluster(initialize_head=True, head_node_args=dict(NODE, include_dashboard=False))
    cluster.add_node(**NODE)
    ray.init(address=cluster.address, _node_ip_address=LOOPBACK, logging_level="warning", log_to_driver=False)
    cluster.wait_for_nodes()
    return cluster


def stop_cluster(cluster):
    ray.shutdown()
    cluster.shutdown()
    faulthandler.cancel_dump_traceback_later()


def ship_by_value(module_name):
    """Workers cannot import the test modules: pickle their functions and
    classes by value, as for code defined in a notebook."""
    ray.cloudpickle.register_pickle_by_value(sys.modules[module_name])
