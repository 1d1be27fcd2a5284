"""LitData and MosaicML Streaming reading the benchmark's samples from the
same S3 server, run by remote_bench.py under the peers' Python:

    python remote_peers.py ENDPOINT BUCKET SAMPLES SIZE WORK_DIR

Each writes its own format locally (8 MB chunks/shards, like brivane's),
uploads it with pyarrow.fs, then reads
two epochs from s3:// with an empty local cache: the first is cold, the
second warm. Prints one JSON line of {peer: {"cold": s, "warm": s}}.
"""

import json
import os
import sys
import time

import pyarrow.fs as pafs

endpoint, bucket, samples, size, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
os.environ["AWS_ENDPOINT_URL"] = os.environ["S3_ENDPOINT_URL"] = f"http://{endpoint}"
fs = pafs.S3FileSystem(endpoint_override=endpoint, scheme="http", region="us-east-1")


def payload(i):
    return (i.to_bytes(8, "little") * (size // 8 + 1))[:size]


def litdata_sample(i):
    return {"data": payload(i), "i": i}


def upload(local, prefix):
    pafs.copy_files(local, f"{bucket}/{prefix}", destination_filesystem=fs)


def timed_epochs(make):
    figures = {}
    dataset = make()
    for label in ("cold", "warm"):
        started = time.perf_counter()
        n = sum(1 for _ in dataset)
        figures[label] = time.perf_counter() - started
        assert n == samples, n
    return figures


def streaming():
    from streaming import MDSWriter, StreamingDataset
    from streaming.base.util import clean_stale_shared_memory

    local = os.path.join(work, "mds")
    with MDSWriter(out=local, columns={"data": "bytes", "i": "int64"}, compression=None,
                   size_limit=8 << 20) as writer:
        for i in range(samples):
            writer.write({"data": payload(i), "i": i})
    upload(local, "mds")
    clean_stale_shared_memory()
    return timed_epochs(lambda: StreamingDataset(remote=f"s3://{bucket}/mds", local=os.path.join(work, "mds-cache"),
                                                 shuffle=False, batch_size=1))


def litdata():
    import litdata as ld
    import litdata.streaming.downloader as downloader

    # Its object_store (Rust) client is built without a way to allow plain
    # HTTP, which the local server speaks: LitData's boto3 path serves instead.
    downloader._OBSTORE_AVAILABLE = False

    local = os.path.join(work, "litdata")
    ld.optimize(fn=litdata_sample, inputs=list(range(samples)), output_dir=local,
                chunk_bytes="8MB", num_workers=1, verbose=False)
    upload(local, "litdata")
    return timed_epochs(lambda: ld.StreamingDataset(
        f"s3://{bucket}/litdata", cache_dir=os.path.join(work, "litdata-cache"),
        storage_options={"endpoint_url": f"http://{endpoint}"}))


results = {}
for name, run in (("MosaicML Streaming", streaming), ("LitData", litdata)):
    try:
        results[name] = run()
    except Exception as error:  # a peer that cannot read from this server is reported, not fatal
        results[name] = f"failed: {type(error).__name__}: {error}"
print(json.dumps(results))
