"""Independent MessagePack and legacy payloads for the metadata snapshot tests.

  decode <payload>        prints a JSON summary of a payload written by our encoder
  forms <dir>             writes the reference state in named, positional, integer-key and bin forms
  legacy <file>           writes the reference state in the legacy fixed-layout form
"""
import json
import struct
import sys

import msgpack

TENANT = bytes(range(16))
GRANTER = bytes(range(16, 32))


def shard(form):
    named = {"id": 7, "cf": "cf_user", "start_key": [], "end_key": [109], "leader_node": 1,
             "replicas": [1, 2], "learners": [2], "status": "Normal", "epoch": 3}
    if form == "positional":
        return [7, "cf_user", [], [109], 1, [1, 2], [2], "Normal", 3]
    if form == "intkey":
        return {i: v for i, v in enumerate([7, "cf_user", [], [109], 1, [1, 2], [2], "Normal", 3])}
    if form == "bin":
        return {"id": 7, "cf": b"cf_user", "start_key": b"", "end_key": b"m", "leader_node": 1,
                "replicas": b"\x01\x02", "learners": [2], "status": 0, "epoch": 3}
    return named


def cf(form):
    vals = ["cf_user", 1, {}, 0, 1, "default", "default"]
    names = ["name", "cf_id", "options", "created_at", "cf_type", "namespace", "database"]
    if form == "positional":
        return vals[:4] + [1, "default", "default"]
    if form == "intkey":
        return {i: v for i, v in enumerate(vals)}
    if form == "bin":
        return {"name": "cf_user", "cf_id": 1, "options": b"", "created_at": 0,
                "namespace": "default", "database": "default"}
    return dict(zip(names, vals))


def node(form):
    vals = [1, "h1:1", "h1:2"]
    if form == "positional":
        return vals
    if form == "intkey":
        return {0: 1, 1: "h1:1", 2: "h1:2"}
    return {"node_id": 1, "data_addr": "h1:1", "raft_addr": "h1:2"}


def ns(form):
    if form == "positional":
        return ["ns", TENANT, [7], 5]
    if form == "intkey":
        return {0: "ns", 1: TENANT, 2: {0: 7}, 3: 5}
    if form == "bin":
        return {"name": "ns", "tenant_id": TENANT, "options": b"\x07", "created_at": 5}
    return {"name": "ns", "tenant_id": TENANT, "options": {"max_databases": 7}, "created_at": 5}


def db(form):
    if form == "positional":
        return ["ns", "db", [2], 6]
    if form == "intkey":
        return {0: "ns", 1: "db", 2: {0: 2}, 3: 6}
    if form == "bin":
        return {"namespace": "ns", "name": "db", "options": b"\x02", "created_at": 6}
    return {"namespace": "ns", "name": "db", "options": {"max_vector_indexes": 2}, "created_at": 6}


def vindex(form):
    vals = ["v", [1], "IvfPq", 2, [1.0, 0.5], [1], 3, True, "m", "u"]
    names = ["index_name", "node_ids", "index_type", "dim", "coarse_centroids", "centroid_node_assignments",
             "nprobe_coarse", "pre_centroid_vectors_unmigrated", "model_tag", "unified_graph"]
    if form == "positional":
        return vals
    if form == "intkey":
        return {i: v for i, v in enumerate(vals)}
    if form == "bin":
        d = dict(zip(names, vals))
        d["index_type"] = {3: None}
        d["centroid_node_assignments"] = b"\x01"
        return d
    return dict(zip(names, vals))


def gindex(form):
    vals = ["g", [1], "DiskHnsw", 4, 16, [], [], 2, 0, False, [44], "Cosine", "", 9, "sq8", 1]
    names = ["index_name", "node_ids", "index_type", "dim", "m_max0", "coarse_centroids", "centroid_to_node",
             "nprobe", "partitions", "distributed", "cf_ids", "metric", "model_tag",
             "default_decay_half_life_ms", "quantizer", "shared_sub"]
    if form == "positional":
        return vals
    if form == "intkey":
        return {i: v for i, v in enumerate(vals)}
    if form == "bin":
        d = dict(zip(names, vals))
        d["metric"] = {"Cosine": None}
        d["index_type"] = 0
        d["cf_ids"] = b"\x2c"
        del d["nprobe"]  # default 2
        return d
    return dict(zip(names, vals))


def grant(form):
    vals = ["a1", "t1", TENANT, 10, GRANTER, None]
    if form == "positional":
        return vals[:5]
    if form == "intkey":
        return {i: v for i, v in enumerate(vals)}
    return dict(zip(["agent_id", "team_id", "tenant_id", "granted_at", "granted_by", "revoked_at"], vals))


def branch(form):
    vals = [3, 0, 1, 2, "Merged", "lbl", "own"]
    if form == "positional":
        return vals
    if form == "intkey":
        return {i: v for i, v in enumerate(vals)}
    if form == "bin":
        return {"id": 3, "parent_id": 0, "parent_snapshot_seq": 1, "created_at": 2, "status": {"Merged": None},
                "label": b"lbl", "owner": "own"}
    return dict(zip(["id", "parent_id", "parent_snapshot_seq", "created_at", "status", "label", "owner"], vals))


def watch(form):
    vals = [5, "a1", "k", 1, [0, 255], [7]]
    if form == "positional":
        return vals
    if form == "intkey":
        return {i: v for i, v in enumerate(vals)}
    if form == "bin":
        return {"watch_id": 5, "agent_id": "a1", "kind": "k", "cf": 1, "target": b"\x00\xff", "target_shards": b"\x07"}
    return dict(zip(["watch_id", "agent_id", "kind", "cf", "target", "target_shards"], vals))


FIELDS = ["shards", "column_families", "cf_id_to_name", "nodes", "next_shard_id", "next_cf_id", "reserved_cf_ids",
          "shard_lineage", "registry_epoch", "namespaces", "databases", "vector_indexes", "graph_indexes",
          "agent_team_grants", "branches", "next_branch_id", "watches", "next_watch_id"]


def state(form):
    lineage = b"\x03\x01" if form == "bin" else [3, 1]
    vals = [
        {7: shard(form)}, {"cf_user": cf(form)}, {1: "cf_user"}, {1: node(form)}, 8, 256, {"x": 300},
        {7: lineage}, 42, {"ns": ns(form)}, {("ns", "db"): db(form)}, {"v": vindex(form)}, {"g": gindex(form)},
        {(TENANT, "a1"): [grant(form)]}, {3: branch(form)}, 4, {5: watch(form)}, 6,
    ]
    if form == "positional":
        return vals
    if form == "intkey":
        return {i: v for i, v in enumerate(vals)}
    return dict(zip(FIELDS, vals))


def le_str(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<Q", len(b)) + b


def legacy():
    out = b""
    out += struct.pack("<Q", 1) + struct.pack("<Q", 7)
    out += struct.pack("<Q", 7) + le_str("cf_user") + le_str(b"") + le_str(b"m") + struct.pack("<Q", 1)
    out += struct.pack("<QQQ", 2, 1, 2) + struct.pack("<QQ", 1, 2) + struct.pack("<I", 0) + struct.pack("<Q", 3)
    out += struct.pack("<Q", 1) + le_str("cf_user") + le_str("cf_user") + struct.pack("<I", 1) + struct.pack("<Q", 0)
    out += struct.pack("<B", 1) + le_str("default") + le_str("default")
    out += struct.pack("<Q", 1) + struct.pack("<I", 1) + le_str("cf_user")
    out += struct.pack("<Q", 1) + struct.pack("<Q", 1) + struct.pack("<Q", 1) + le_str("h1:1") + le_str("h1:2")
    out += struct.pack("<Q", 8) + struct.pack("<I", 256)
    out += struct.pack("<Q", 1) + le_str("x") + struct.pack("<I", 300)
    out += struct.pack("<Q", 1) + struct.pack("<QQQ", 7, 3, 1)
    out += struct.pack("<Q", 42)
    out += struct.pack("<Q", 1) + le_str("ns") + le_str("ns") + le_str(TENANT) + struct.pack("<I", 7) + struct.pack("<Q", 5)
    out += struct.pack("<Q", 1) + le_str("ns") + le_str("db") + le_str("ns") + le_str("db") + struct.pack("<IQ", 2, 6)
    out += struct.pack("<Q", 1) + le_str("v") + le_str("v") + struct.pack("<QQ", 1, 1) + struct.pack("<II", 3, 2)
    out += struct.pack("<Q", 2) + struct.pack("<ff", 1.0, 0.5) + struct.pack("<QQ", 1, 1) + struct.pack("<I", 3)
    out += struct.pack("<B", 1) + le_str("m") + le_str("u")
    out += struct.pack("<Q", 1) + le_str("g") + le_str("g") + struct.pack("<QQ", 1, 1) + struct.pack("<II", 0, 4)
    out += struct.pack("<H", 16) + struct.pack("<Q", 0) + struct.pack("<Q", 0) + struct.pack("<II", 2, 0)
    out += struct.pack("<B", 0) + struct.pack("<QI", 1, 44) + struct.pack("<BI", 1, 1) + le_str("")
    out += struct.pack("<Q", 9) + le_str("sq8") + struct.pack("<BI", 1, 1)
    out += struct.pack("<Q", 1) + le_str(TENANT) + le_str("a1") + struct.pack("<Q", 1)
    out += le_str("a1") + le_str("t1") + le_str(TENANT) + struct.pack("<Q", 10) + le_str(GRANTER) + struct.pack("<B", 0)
    out += struct.pack("<Q", 1) + struct.pack("<Q", 3) + struct.pack("<QQQQ", 3, 0, 1, 2) + struct.pack("<I", 1)
    out += le_str("lbl") + le_str("own")
    out += struct.pack("<Q", 4)
    out += struct.pack("<Q", 1) + struct.pack("<Q", 5) + struct.pack("<Q", 5) + le_str("a1") + le_str("k")
    out += struct.pack("<I", 1) + struct.pack("<Q", 2) + b"\x00\xff" + struct.pack("<QQ", 1, 7)
    out += struct.pack("<Q", 6)
    return out


def summarize(obj):
    if isinstance(obj, dict):
        return {str(k): summarize(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [summarize(v) for v in obj]
    if isinstance(obj, bytes):
        return "bin:" + obj.hex()
    return obj


def main():
    cmd = sys.argv[1]
    if cmd == "decode":
        data = open(sys.argv[2], "rb").read()
        obj = msgpack.unpackb(data, raw=False, strict_map_key=False, use_list=False)
        print(json.dumps({"keys": list(obj.keys()), "state": summarize(obj)}, sort_keys=False))
    elif cmd == "forms":
        for form in ["named", "positional", "intkey", "bin"]:
            with open(f"{sys.argv[2]}/{form}.mp", "wb") as f:
                f.write(msgpack.packb(state(form), use_bin_type=True))
    elif cmd == "legacy":
        with open(sys.argv[2], "wb") as f:
            f.write(legacy())


if __name__ == "__main__":
    main()
