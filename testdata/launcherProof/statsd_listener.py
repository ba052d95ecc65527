#!/usr/bin/python3
"""A statsd receiver on UDP 127.0.0.1:20011: appends every datagram, one line each, to
the file named first; creates the file named second once it listens.

    statsd_listener.py RECEIVED READY
"""
import socket
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 20011))
open(sys.argv[2], "w").close()
with open(sys.argv[1], "a") as out:
    while True:
        data, _ = s.recvfrom(65536)
        out.write(data.decode(errors="replace").rstrip("\n") + "\n")
        out.flush()
