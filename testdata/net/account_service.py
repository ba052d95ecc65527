#!/usr/bin/env python3
"""A stand-in account service for the account session's tests (HTTPS on one address).

    account_service.py --addr A --port N --rules FILE --log FILE --cert PEM --key PEM

The rules file is JSON mapping a path to a list of answers, played in order with the
last one repeating; it is read again whenever it changes, and then every path starts
over at its first answer. An answer is {"json": VALUE} (sent as application/json),
{"body": TEXT} (text/plain) or {"status": N} (an HTTP error without a body). A path
without a rule answers 404.

Every request is appended to the log as one JSON line: {"addr", "host", "method",
"path", "query", "headers", "fields", "parts", "body"} where "query" and "fields" are
what urllib.parse.parse_qsl (keep_blank_values=True) reads from the query and from a
form body, "parts" lists [name, hex bytes] of a multipart body as the email parser
splits it, and "body" is any other body as hexadecimal.
"""
import argparse
import email.parser
import email.policy
import http.server
import json
import os
import ssl
import threading
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("--addr", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--rules", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
args = parser.parse_args()

lock = threading.Lock()
state = {"mtime": None, "rules": {}, "served": {}}


def rules():
    try:
        mtime = os.stat(args.rules).st_mtime_ns
    except OSError:
        return {}
    if mtime != state["mtime"]:
        with open(args.rules, encoding="utf-8") as f:
            state["rules"] = json.load(f)
        state["mtime"] = mtime
        state["served"] = {}
    return state["rules"]


def multipart(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        parts.append([name, (part.get_payload(decode=True) or b"").hex()])
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        content_type = self.headers.get("Content-Type") or ""
        record = {
            "addr": args.addr,
            "host": (self.headers.get("Host") or "").split(":")[0],
            "method": self.command,
            "path": path,
            "query": urllib.parse.parse_qsl(query, keep_blank_values=True),
            "headers": {k: v for k, v in self.headers.items()},
            "fields": [],
            "parts": [],
            "body": "",
        }
        if content_type.startswith("application/x-www-form-urlencoded"):
            record["fields"] = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True)
        elif content_type.startswith("multipart/form-data"):
            record["parts"] = multipart(content_type, body)
        else:
            record["body"] = body.hex()
        with lock:
            answers = rules().get(path, [{"status": 404}])
            served = state["served"]
            index = min(served.get(path, 0), len(answers) - 1)
            served[path] = served.get(path, 0) + 1
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(record) + "\n")
        reply = answers[index]
        status, data, kind = 200, b"", "text/plain"
        if "json" in reply:
            data, kind = json.dumps(reply["json"]).encode("utf-8"), "application/json"
        elif "body" in reply:
            data = reply["body"].encode("utf-8")
        else:
            status = reply.get("status", 200)
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = handle_any
    do_POST = handle_any

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer((args.addr, args.port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
