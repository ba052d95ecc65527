#!/usr/bin/env python3
"""A stand-in update master for the account session's tests.

    update_master.py --host H --port N --scenario FILE --log FILE [--cert PEM --key PEM]
                     [--files DIR]

The scenario file is JSON mapping a path to a list of answers, played in order with the
last one repeating. An answer is a text, {"status": N} for an HTTP error, or
{"file": PATH, "url": URL, "upper": bool} for a manifest answer: the file's MD5 (hashlib,
upper case when asked) on the first line and the URL on the second. Every request is
appended to the log as one JSON line {"host": H, "path": ..., "fields": [[k, v], ...]}
with the query as urllib.parse.parse_qsl reads it. With --files, "/files/NAME" serves
the file NAME of DIR as it is.
"""
import argparse
import hashlib
import http.server
import json
import os
import ssl
import threading
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("--host", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--scenario", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--files")
args = parser.parse_args()

with open(args.scenario, encoding="utf-8") as f:
    scenario = json.load(f)
lock = threading.Lock()
served = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body leave in two writes: with Nagle's algorithm the body would
    # wait for the client's delayed ACK of the headers (40 ms a request), which no real
    # server adds.
    disable_nagle_algorithm = True

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if args.files and path.startswith("/files/") and "/" not in path[7:] and path[7:] not in ("", ".", ".."):
            try:
                with open(os.path.join(args.files, path[7:]), "rb") as f:
                    data = f.read()
                self.send_response(200)
            except OSError:
                data = b""
                self.send_response(404)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        fields = urllib.parse.parse_qsl(query, keep_blank_values=True)
        with lock:
            answers = scenario.get(path, [{"status": 404}])
            index = min(served.get(path, 0), len(answers) - 1)
            served[path] = served.get(path, 0) + 1
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"host": args.host, "path": path, "fields": fields}) + "\n")
        reply = answers[index]
        status = 200
        data = b""
        if isinstance(reply, dict) and "file" in reply:
            with open(reply["file"], "rb") as f:
                digest = hashlib.md5(f.read()).hexdigest()
            if reply.get("upper"):
                digest = digest.upper()
            data = (digest + "\n" + reply["url"]).encode("utf-8")
        elif isinstance(reply, dict):
            status = reply.get("status", 200)
        else:
            data = reply.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *a):
        pass


server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
