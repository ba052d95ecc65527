#!/usr/bin/env python3
"""A web seed for tests that misbehaves on purpose, file by file.

    fault_seed.py --root DIR --port N [--host 127.0.0.1] [--rules FILE.json]
                  [--rule GLOB=FAULT[,key=value...]]... [--rate BYTES_PER_S] [--log FILE]

Serves the files under DIR over HTTP/1.1 with keep-alive and single byte ranges
(206, 416 for a range past the end, 200 for no range), as a CDN does. A rule picks
the requests whose path (without the leading "/", percent-decoded) matches its glob
(fnmatch, "*" crosses "/"); the first matching rule of the list applies. Faults:

  wrong-bytes         the asked bytes, each one inverted
  status              status=N (404, 500, ...); retry_after=S adds a Retry-After header
  truncate            the full Content-Length, then keep=N bytes of the body and a close
  no-range            200 with the whole file whatever the Range header asks
  length-lie          206 claiming claim=N bytes (default 2 GiB): real bytes, then zeros
  portal              200 text/html: a captive portal's sign-in page instead of the file
  stall               after=N body bytes (default: not even the headers), then silence
                      until the fault is dropped or the server ends, then a close
  reset               after=N body bytes (default 0, before the headers), then a TCP reset

Every rule may have times=N: it applies to the first N requests it matches, then the
file is served normally (a passing 503, say). Rules come from --rules, a JSON file
{"rules": [{"path": GLOB, "fault": NAME, "status": 503, ...}, ...]}, then from each
--rule in order: --rule 'game/d00/*=status,status=429,retry_after=2'.
--rate caps each answer's body at that many bytes a second (a per-request CDN limit)
from its first byte: no chunk leaves before its time, however small the answer.

At run time (so that a test can show the install that follows a mended fault):
  GET  /.faults              the rules in force, as JSON
  GET  /.faults/clear        drops every rule (stalled answers end at once)
  GET  /.faults/clear?path=G drops the rules whose glob is G
  POST /.faults/set          replaces the rules with the JSON body ({"rules": [...]})
  SIGUSR1                    drops every rule;  SIGUSR2  reloads --rules from its file
Each request is logged to --log once its answer has ended, as one line of five fields
split by tabs: path, Range header ("-" for none), status (0: no status line was sent),
fault ("-" for none), body bytes sent.
"""
import argparse
import email.utils
import fnmatch
import http.server
import json
import os
import signal
import socket
import struct
import sys
import threading
import time
import urllib.parse

CONTROL = "/.faults"
CHUNK = 65536
DEFAULT_LIE = 2 << 30
PORTAL_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head>\n"
               b"<body><h1>Welcome</h1><p>Please sign in to continue.</p>"
               b"<form method=\"post\"><input name=\"user\"><button>Sign in</button></form></body></html>\n")
FAULTS = {"wrong-bytes", "status", "truncate", "no-range", "length-lie", "portal", "stall", "reset"}

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--rules")
parser.add_argument("--rule", action="append", default=[])
parser.add_argument("--rate", type=int, default=0)
parser.add_argument("--log")
args = parser.parse_args()

root = os.path.realpath(args.root)
lock = threading.Lock()  # guards rules, their use counts and the log file
rules = []
dropped = threading.Event()  # set when rules are dropped: stalled answers end
log_file = open(args.log, "a", encoding="utf-8") if args.log else None


def check_rule(rule):
    if not isinstance(rule, dict) or not isinstance(rule.get("path"), str) or rule.get("fault") not in FAULTS:
        raise ValueError("bad rule %r: needs a path glob and one of %s" % (rule, sorted(FAULTS)))
    if rule["fault"] == "status" and not isinstance(rule.get("status"), int):
        raise ValueError("bad rule %r: a status fault needs status=N" % (rule,))
    rule = dict(rule)
    rule["used"] = 0
    return rule


def parse_cli_rule(text):
    glob, sep, spec = text.partition("=")
    if not sep:
        raise ValueError("bad --rule %r: GLOB=FAULT[,key=value...]" % text)
    fault, *options = spec.split(",")
    rule = {"path": glob, "fault": fault}
    for option in options:
        key, sep, value = option.partition("=")
        if not sep:
            raise ValueError("bad option %r in --rule %r" % (option, text))
        rule[key] = int(value) if value.lstrip("-").isdigit() else value
    return rule


def load_rules():
    loaded = []
    if args.rules:
        with open(args.rules, encoding="utf-8") as f:
            loaded += json.load(f).get("rules", [])
    loaded += [parse_cli_rule(r) for r in args.rule]
    return [check_rule(r) for r in loaded]


def replace_rules(new_rules, drop=False):
    global dropped
    with lock:
        rules[:] = new_rules
        if drop:
            # Wake the answers stalled on the old rules; later stalls wait on a new event.
            dropped.set()
            dropped = threading.Event()


def drop_rules(glob=None):
    with lock:
        kept = [r for r in rules if glob is not None and r["path"] != glob]
    replace_rules(kept, drop=True)


def take_rule(path):
    """The rule for this request, counted as used, or None."""
    with lock:
        for rule in rules:
            if not fnmatch.fnmatchcase(path, rule["path"]):
                continue
            if "times" in rule and rule["used"] >= rule["times"]:
                continue
            rule["used"] += 1
            return dict(rule), dropped
    return None, dropped


def log(entry):
    if log_file is None:
        return
    with lock:
        fields = [entry["path"], entry["range"] or "-", entry["status"], entry["fault"] or "-", entry["sent"]]
        log_file.write("\t".join(str(f) for f in fields) + "\n")
        log_file.flush()


def parse_range(header, size):
    """(start, end inclusive) of a single byte range, "bad" when past the end, or None."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None
    first, sep, last = header[6:].strip().partition("-")
    if not sep:
        return None
    try:
        if first == "":
            if last == "" or int(last) == 0:
                return "bad"
            return max(0, size - int(last)), size - 1
        start = int(first)
        end = size - 1 if last == "" else min(int(last), size - 1)
    except ValueError:
        return None
    if start >= size or end < start:
        return "bad"
    return start, end


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FaultSeed/1"

    def log_message(self, format, *a):
        pass

    def handle(self):
        # A client that gives up on an answer (a reset, a stall, a lying length) is the
        # point of most faults, not an error of the seed's.
        try:
            super().handle()
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            pass

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        if self.path.startswith(CONTROL):
            return self.control()
        self.answer(head=False)

    def do_POST(self):
        if self.path.split("?")[0] != CONTROL + "/set":
            return self.plain(404, b"not found\n")
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        try:
            new_rules = [check_rule(r) for r in json.loads(body).get("rules", [])]
        except ValueError as e:
            return self.plain(400, (str(e) + "\n").encode())
        replace_rules(new_rules, drop=True)
        self.plain(200, b"set\n")

    def control(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == CONTROL:
            with lock:
                text = json.dumps({"rules": rules})
            return self.plain(200, text.encode(), "application/json")
        if url.path == CONTROL + "/clear":
            drop_rules(query.get("path"))
            return self.plain(200, b"cleared\n")
        self.plain(404, b"not found\n")

    def plain(self, status, body, kind="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def local_file(self, path):
        full = os.path.realpath(os.path.join(root, path))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        return full

    def answer(self, head):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
        rule, stop = take_rule(path)
        fault = rule["fault"] if rule else None
        entry = {"path": path, "range": self.headers.get("Range"), "status": 0, "fault": fault, "sent": 0}
        try:
            self.serve(path, rule, stop, head, entry)
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            self.close_connection = True
        finally:
            log(entry)

    def start(self, entry, status, headers):
        entry["status"] = status
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def serve(self, path, rule, stop, head, entry):
        fault = rule["fault"] if rule else None
        if fault == "reset" and rule.get("after", 0) <= 0:
            return self.reset(entry)
        if fault == "stall" and "after" not in rule:
            return self.stall(stop, entry)
        if fault == "status":
            headers = [("Content-Type", "text/plain"), ("Content-Length", "0")]
            if "retry_after" in rule:
                headers.append(("Retry-After", str(rule["retry_after"])))
            return self.start(entry, rule["status"], headers)
        if fault == "portal":
            self.start(entry, 200, [("Content-Type", "text/html; charset=utf-8"), ("Content-Length", str(len(PORTAL_PAGE)))])
            if not head:
                self.wfile.write(PORTAL_PAGE)
                entry["sent"] = len(PORTAL_PAGE)
            return
        full = self.local_file(path)
        if full is None:
            return self.start(entry, 404, [("Content-Type", "text/plain"), ("Content-Length", "0")])
        size = os.path.getsize(full)
        mtime = email.utils.formatdate(os.path.getmtime(full), usegmt=True)
        asked = None if fault == "no-range" else parse_range(self.headers.get("Range"), size)
        if asked == "bad":
            return self.start(entry, 416, [("Content-Range", "bytes */%d" % size), ("Content-Length", "0")])
        headers = [("Content-Type", "application/octet-stream"), ("Last-Modified", mtime)]
        if fault != "no-range":
            headers.append(("Accept-Ranges", "bytes"))
        start, end = asked if asked else (0, size - 1)
        length = end - start + 1
        status = 206 if asked else 200
        claimed = length
        if fault == "length-lie":
            claimed = max(rule.get("claim", DEFAULT_LIE), length)
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
        elif asked:
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, size)))
        headers.append(("Content-Length", str(claimed)))
        self.start(entry, status, headers)
        if head:
            return
        limit = length
        if fault == "truncate":
            limit = min(length, rule.get("keep", length // 2))
        elif fault in ("stall", "reset"):
            limit = min(length, rule.get("after", 0))
        with open(full, "rb") as f:
            f.seek(start)
            self.send_body(f, limit, fault == "wrong-bytes", entry)
        if fault == "length-lie":
            self.send_zeros(claimed - length, entry)
        elif fault == "truncate":
            self.close_connection = True
        elif fault == "stall":
            self.stall(stop, entry)
        elif fault == "reset":
            self.reset(entry)

    def pace(self, began, sent):
        if args.rate > 0:
            ahead = sent / args.rate - (time.monotonic() - began)
            if ahead > 0:
                time.sleep(ahead)

    def send_body(self, f, count, invert, entry):
        began = time.monotonic()
        while count > 0:
            data = f.read(min(CHUNK, count))
            if not data:
                break
            if invert:
                data = bytes(b ^ 0xFF for b in data)
            self.pace(began, entry["sent"] + len(data))
            self.wfile.write(data)
            entry["sent"] += len(data)
            count -= len(data)

    def send_zeros(self, count, entry):
        zeros = bytes(CHUNK)
        began, sent = time.monotonic(), 0
        while count > 0:
            n = min(CHUNK, count)
            sent += n
            self.pace(began, sent)
            self.wfile.write(zeros[:n])
            entry["sent"] += n
            count -= n

    def stall(self, stop, entry):
        self.wfile.flush()
        stop.wait()
        self.close_connection = True

    def reset(self, entry):
        self.wfile.flush()
        # A zero linger time makes close() send a RST. The descriptor is closed here:
        # the server's own ending of the request would shut the socket down with a FIN
        # first.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def on_signal(number, frame):
    if number == signal.SIGUSR1:
        drop_rules()
    else:
        try:
            replace_rules(load_rules(), drop=True)
        except (OSError, ValueError) as e:
            print("fault_seed: keeping the old rules: %s" % e, file=sys.stderr, flush=True)


try:
    replace_rules(load_rules())
except (OSError, ValueError) as e:
    sys.exit("fault_seed: %s" % e)
signal.signal(signal.SIGUSR1, on_signal)
signal.signal(signal.SIGUSR2, on_signal)
signal.signal(signal.SIGTERM, lambda n, f: sys.exit(0))
server = Server((args.host, args.port), Handler)
print("fault_seed: serving %s on %s:%d" % (root, args.host, args.port), flush=True)
server.serve_forever(poll_interval=0.1)
