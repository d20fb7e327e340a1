"""Run as another local user: what it can reach of an engine's ports and files. Prints JSON.

    python probe_access.py '{"ports": [...], "connect_port": N, "paths": [...], "folders": [...]}'

Only a stock Spark Connect client and sockets: nothing of the platform.
"""
import json
import os
import socket
import struct
import sys


def connect_sql(url):
    """'ran' when ``select 1`` runs through ``url``, else the first line of the error."""
    from pyspark.sql.connect.session import SparkSession

    try:
        spark = SparkSession.builder.remote(url).create()
        # One attempt: the client's own retries of an unreachable service take minutes.
        spark._client.set_retry_policies([])
        try:
            spark.sql("select 1").collect()
        finally:
            spark.stop()
        return "ran"
    except Exception as error:  # any refusal will do; the test reads the text
        return "%s: %s" % (type(error).__name__, " ".join(str(error).split())[:600])


def rpc_request(port, timeout=30):
    """Send one Spark RPC request without authenticating; the server's answer as text."""
    body = b"no secret here"
    header = struct.pack(">bqi", 3, 42, len(body))  # RpcRequest: type, request id, body size
    frame = struct.pack(">q", 8 + len(header) + len(body)) + header + body
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.sendall(frame)
            while len(data) < 8 or len(data) < struct.unpack(">q", data[:8])[0]:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as error:
        return "error: %s" % error
    return data[8:].decode("utf-8", "replace")


def try_read(path):
    try:
        if os.path.isdir(path):
            os.listdir(path)
        else:
            with open(path, "rb") as stream:
                stream.read(1)
        return "read"
    except OSError as error:
        return type(error).__name__


def main():
    task = json.loads(sys.argv[1])
    port = task["connect_port"]
    out = {"uid": os.getuid(), "sql": {}, "rpc": {}, "files": {}}
    for each in task["ports"]:
        out["sql"][str(each)] = connect_sql("sc://127.0.0.1:%d" % each)
        if each != port:
            out["rpc"][str(each)] = rpc_request(each)
    out["sql_wrong_token"] = connect_sql("sc://localhost:%d/;token=not-the-secret" % port)
    for path in task["paths"]:
        out["files"][path] = try_read(path)
    out["listed"] = {path: try_read(path) for path in task["folders"]}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
