"""Paths and thread settings shared by the network tools."""
import os


def cache_dir():
    d = os.environ.get("NELVARO_NETWORK_CACHE",
                       os.path.join(os.path.expanduser("~"), ".cache", "nelvaro", "network"))
    os.makedirs(d, exist_ok=True)
    return d


def limit_threads(n=4):
    os.environ.setdefault("OMP_NUM_THREADS", str(n))
    os.environ.setdefault("OPENBLAS_NUM_THREADS", str(n))
    os.environ.setdefault("MKL_NUM_THREADS", str(n))
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
