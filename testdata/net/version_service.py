#!/usr/bin/env python3
"""A stand-in version service for the network tests.

    version_service.py --port N --scenario FILE --log FILE [--cert PEM --key PEM] [--host ADDRESS]

The scenario file is JSON: {"answers": ["text", ...]}. Every request (GET query or
url-encoded POST body) is answered with the next text of the list, the last one
repeating; an answer may also be {"status": 404} for an HTTP error. Each request is
appended to the log as one JSON line: {"path": ..., "fields": [[key, value], ...]} with
the fields as urllib.parse.parse_qsl reads them.

The launcher's own paths may have lists of their own, played in order each:
{"paths": {"/launcher/version.php": [...], "/launcher/update.php": [...]}}; a path
without one uses "answers". An update answer may be {"file": PATH, "url": URL}: the
file's MD5 (hashlib) on the first line and the URL on the second, as the service names
a package.
"""
import argparse
import hashlib
import http.server
import json
import ssl
import threading
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--scenario", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--host", default="127.0.0.1")
args = parser.parse_args()

with open(args.scenario, encoding="utf-8") as f:
    scenario = json.load(f)
answers = scenario.get("answers", [{"status": 404}])
paths = scenario.get("paths", {})
lock = threading.Lock()
served = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, query):
        fields = urllib.parse.parse_qsl(query, keep_blank_values=True)
        path = self.path.split("?")[0]
        played = paths.get(path, answers)
        key = path if path in paths else None
        with lock:
            index = min(served.get(key, 0), len(played) - 1)
            served[key] = served.get(key, 0) + 1
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": path, "fields": fields}) + "\n")
        reply = played[index]
        status = 200
        if isinstance(reply, dict) and "file" in reply:
            with open(reply["file"], "rb") as f:
                digest = hashlib.md5(f.read()).hexdigest()
            reply = digest + "\n" + reply["url"]
        elif isinstance(reply, dict):
            status = reply.get("status", 200)
            reply = reply.get("text", "")
        data = reply.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        parts = self.path.split("?", 1)
        self.answer(parts[1] if len(parts) > 1 else "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.answer(self.rfile.read(length).decode("latin-1"))

    def log_message(self, format, *a):
        pass


server = http.server.ThreadingHTTPServer((args.host, args.port), Handler)
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
