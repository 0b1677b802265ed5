#!/usr/bin/python3
"""Drives the RPC layer's test server with outside clients: python3-grpcio and curl over h2c."""
import argparse
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("--server", required=True)
parser.add_argument("--stubs", required=True)
args = parser.parse_args()
sys.path.insert(0, args.stubs)

import grpc  # noqa: E402
import rpc_test_pb2 as pb  # noqa: E402
import rpc_test_pb2_grpc as pb_grpc  # noqa: E402

PREFIX = "failed to decode Protobuf message: "
failures = []


def check(what, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + what + ("" if cond else f": {detail}"))
    if not cond:
        failures.append(what)


def start_server(env_value):
    env = dict(os.environ)
    if env_value is None:
        env.pop("CORVANE_GRPC_MAX_MESSAGE_SIZE", None)
    else:
        env["CORVANE_GRPC_MAX_MESSAGE_SIZE"] = env_value
    proc = subprocess.Popen([args.server], stdout=subprocess.PIPE, env=env, text=True)
    line = proc.stdout.readline()
    if not line.startswith("PORT "):
        proc.kill()
        raise SystemExit(f"server did not start: {line!r}")
    return proc, int(line.split()[1])


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        rc = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        rc = "hung"
    check("server shuts down cleanly on SIGTERM", rc == 0, f"exit {rc}")


def curl(port, path, body):
    """One gRPC call over HTTP/2 without TLS; returns (headers+trailers dict, http status, body).

    A server that answers without reading the request (an unknown path) resets the request
    stream right after its answer; now and then curl sees the reset first and reports a framing
    error (exit 92) without the answer. Such a try is repeated."""
    for _ in range(5):
        h, status, data, rc = curl_once(port, path, body)
        if not (rc == 92 and status is None):
            break
    return h, status, data


def curl_once(port, path, body):
    with tempfile.TemporaryDirectory() as d:
        req = os.path.join(d, "req")
        out = os.path.join(d, "out")
        with open(req, "wb") as f:
            f.write(body)
        res = subprocess.run(
            ["curl", "-s", "--http2-prior-knowledge", "-D", "-", "-o", out, "-H", "content-type: application/grpc",
             "-H", "te: trailers", "--data-binary", "@" + req, f"http://127.0.0.1:{port}{path}"],
            capture_output=True, text=True, timeout=30)
        # curl creates the output file only when a body arrives; none means an empty body.
        # (The server answers an unknown path without reading the request, so curl may also
        # see the stream reset after the trailers; the answer itself is complete by then.)
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
    headers = {}
    status = None
    rc = res.returncode
    for line in res.stdout.splitlines():
        line = line.strip()
        if line.startswith("HTTP/2"):
            status = int(line.split()[1])
        elif ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    return headers, status, data, rc


def frame(msg_bytes):
    return b"\x00" + struct.pack(">I", len(msg_bytes)) + msg_bytes


def raw_unary(channel, path, data, timeout=10):
    call = channel.unary_unary(path, request_serializer=lambda b: b, response_deserializer=lambda b: b)
    return call(data, timeout=timeout)


def expect_rpc_error(what, fn, code, text):
    try:
        fn()
    except grpc.RpcError as e:
        check(what, e.code() == code and (text is None or e.details() == text),
              f"got {e.code()} {e.details()!r}")
        return
    check(what, False, "call succeeded")


# ---------------------------------------------------------------------------------------------
proc, port = start_server(" 1000 ")
try:
    # Unknown paths: HTTP 200, grpc-status 12, content-type application/grpc, empty body.
    for path in ["/corvane.rpctest.Echo/unary", "/corvane.rpctest.Echo/Unary/", "/corvane.rpctest.Echo/Unar",
                 "/corvane.rpctest.Other/Unary", "/corvane.rpctest.Side/ServerStream"]:
        h, status, body = curl(port, path, frame(b""))
        check(f"unknown path {path} -> 200, grpc-status 12, empty body",
              status == 200 and h.get("grpc-status") == "12" and h.get("content-type") == "application/grpc"
              and body == b"" and not h.get("grpc-message"), f"{status} {h} {body!r}")

    # A string field with invalid UTF-8.
    h, status, body = curl(port, "/corvane.rpctest.Echo/Unary", frame(b"\x0a\x02a\xff"))
    check("invalid UTF-8 -> grpc-status 13 with the decode text",
          h.get("grpc-status") == "13" and
          h.get("grpc-message") == PREFIX + "EchoRequest.text: invalid string value: data is not UTF-8 encoded"
          and body == b"", f"{h} {body!r}")

    # A known reply over curl: framed empty reply.
    h, status, body = curl(port, "/corvane.rpctest.Echo/Unary", frame(b""))
    check("empty request -> grpc-status 0 with a zero-length reply",
          h.get("grpc-status") == "0" and body == frame(b""), f"{h} {body!r}")

    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    stub = pb_grpc.EchoStub(channel)

    # Real corvane.v1 paths through the same dispatch: a shard-engine node's Corvane table.
    pong = raw_unary(channel, "/corvane.v1.Corvane/Ping", b"")
    check("corvane.v1 Ping answers PONG", pong == b"\x0a\x04PONG", pong)
    check("corvane.v1 Put with a well-formed body", raw_unary(channel, "/corvane.v1.Corvane/Put", b"\x12\x01k") == b"")
    for what, body, text in [
            ("key longer than the body", b"\x12\x05ab", "PutRequest.key: buffer underflow"),
            ("cf with the wrong wire type", b"\x0a\x01x", "PutRequest.cf: invalid wire type: LengthDelimited (expected Varint)"),
            ("truncated varint", b"\x20\xff", "PutRequest.shard_id: invalid varint")]:
        expect_rpc_error(f"corvane.v1 Put, {what} -> INTERNAL with the decode text",
                         lambda: raw_unary(channel, "/corvane.v1.Corvane/Put", body),
                         grpc.StatusCode.INTERNAL, PREFIX + text)
    for path in ["/corvane.v1.Corvane/NoSuchMethod", "/corvane.v1.Corvane/Pin", "/corvane.v1.Corvane/ping"]:
        h, status, body = curl(port, path, frame(b""))
        check(f"unknown method of a known service {path} -> grpc-status 12, no message, empty body",
              status == 200 and h.get("grpc-status") == "12" and not h.get("grpc-message") and body == b"",
              f"{status} {h} {body!r}")
        expect_rpc_error(f"unknown method {path} through grpcio -> UNIMPLEMENTED",
                         lambda: raw_unary(channel, path, b""), grpc.StatusCode.UNIMPLEMENTED, "")

    # Wrong wire type on a known field.
    expect_rpc_error("wrong wire type -> INTERNAL with the wire-type text",
                     lambda: raw_unary(channel, "/corvane.rpctest.Echo/Unary", b"\x08\x01"),
                     grpc.StatusCode.INTERNAL,
                     PREFIX + "EchoRequest.text: invalid wire type: Varint (expected LengthDelimited)")

    # Size limit " 1000 " on Echo: 1000 bytes pass, 1001 fail.
    req = pb.EchoRequest(pad=b"x" * 997)
    check("request of exactly 1000 bytes", req.ByteSize() == 1000, req.ByteSize())
    reply = stub.Unary(req, timeout=10)
    check("1000-byte request passes", len(reply.pad) == 997)
    req = pb.EchoRequest(pad=b"x" * 998)
    expect_rpc_error("1001-byte request -> OUT_OF_RANGE with the exact text", lambda: stub.Unary(req, timeout=10),
                     grpc.StatusCode.OUT_OF_RANGE,
                     "Error, decoded message length too large: found 1001 bytes, the limit is: 1000 bytes")
    # A reply above the limit.
    req = pb.EchoRequest(pad=b"x" * 990)
    expect_rpc_error("reply above the limit -> OUT_OF_RANGE encoded text",
                     lambda: stub.Unary(req, metadata=[("x-echo", "y" * 20)], timeout=10),
                     grpc.StatusCode.OUT_OF_RANGE,
                     "Error, encoded message length too large: found 1015 bytes, the limit is: 1000 bytes")
    # The service with gRPC's default limits on the same server takes 5000 bytes.
    side = channel.unary_unary("/corvane.rpctest.Side/Unary", request_serializer=pb.EchoRequest.SerializeToString,
                               response_deserializer=pb.EchoReply.FromString)
    check("per-service limits: Side accepts a 5000-byte request",
          side(pb.EchoRequest(text="z" * 5000), timeout=10).text == "z" * 5000)

    # Compression is neither offered nor accepted.
    expect_rpc_error("gzip-compressed request is refused",
                     lambda: stub.Unary(pb.EchoRequest(text="hello"), timeout=10, compression=grpc.Compression.Gzip),
                     grpc.StatusCode.UNIMPLEMENTED, None)
    _, call = stub.Unary.with_call(pb.EchoRequest(text="hi"), timeout=10)
    md = dict(call.initial_metadata())
    check("server offers no compression", md.get("grpc-accept-encoding", "identity") == "identity", md)

    # Ordinary calls of the three kinds, metadata, handler status, deadline.
    check("unary echo", stub.Unary(pb.EchoRequest(text="hi", score=1.5), timeout=10).score == 1.5)
    check("metadata reaches the handler",
          stub.Unary(pb.EchoRequest(text="a"), metadata=[("x-echo", "from-header")], timeout=10).text == "from-header")
    items = list(stub.ServerStream(pb.EchoRequest(text="s", repeat=3), timeout=10))
    check("server stream of 3", [i.index for i in items] == [0, 1, 2], items)
    check("server stream of 0", list(stub.ServerStream(pb.EchoRequest(repeat=0), timeout=10)) == [])
    got = stub.ClientStream(iter([pb.EchoRequest(text="a"), pb.EchoRequest(text="b"), pb.EchoRequest(text="c")]),
                            timeout=10)
    check("client stream", got.text == "abc" and got.index == 3, got)
    expect_rpc_error("handler status travels", lambda: stub.Unary(pb.EchoRequest(fail_code=5), timeout=10),
                     grpc.StatusCode.NOT_FOUND, "echo failed")
    t0 = time.time()
    expect_rpc_error("deadline", lambda: stub.Unary(pb.EchoRequest(delay_ms=5000), timeout=0.2),
                     grpc.StatusCode.DEADLINE_EXCEEDED, None)
    check("deadline ends the call early", time.time() - t0 < 4.0, time.time() - t0)
    channel.close()
finally:
    stop_server(proc)

# Unset, 0 and values with units give the 64 MiB default.
for value in [None, "0", "64MiB"]:
    proc, port = start_server(value)
    try:
        channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        stub = pb_grpc.EchoStub(channel)
        check(f"CORVANE_GRPC_MAX_MESSAGE_SIZE={value!r} keeps the default",
              len(stub.Unary(pb.EchoRequest(pad=b"x" * 5000), timeout=10).pad) == 5000)
        channel.close()
    finally:
        stop_server(proc)

if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
print("all checks passed")
