#!/usr/bin/env python3
"""Sends xAP datagrams to the broadcast address, paced.

  send.py messages COUNT RATE SIZE   COUNT messages of about SIZE bytes from
                                     one source, RATE per second (0: no pacing)
  send.py sources COUNT RATE         COUNT distinct sources, each with an alive
                                     heartbeat and an xAPBSC.info
  send.py payloads COUNT SIZE        prints the JSON the bridge makes of the
                                     messages of "messages", one a line
"""
import json
import socket
import sys
import time

BROADCAST = ("10.9.0.255", 3639)


def message(n, size):
    head = ("xap-header\n{\nv=12\nhop=1\nuid=FF00BE00\nclass=bench.data\n"
            "source=acme.bench.remote\n}\nbench\n{\nn=%d\npad=" % n)
    pad = max(1, size - len(head) - 4)
    return head + "x" * pad + "\n}\n"


def as_json(n, size):
    text = message(n, size)
    pad = text.split("pad=")[1].split("\n")[0]
    return json.dumps({"header": {"v": "12", "hop": "1", "uid": "FF00BE00",
                                  "class": "bench.data", "source": "acme.bench.remote"},
                       "blocks": [{"name": "bench", "values": {"n": str(n), "pad": pad}}]},
                      separators=(",", ":"))


def pace(sock, datagrams, rate):
    start = time.perf_counter()
    for i, data in enumerate(datagrams):
        if rate > 0:
            due = start + i / rate
            while time.perf_counter() < due:
                pass
        sock.sendto(data, BROADCAST)
    return time.perf_counter() - start


def main():
    mode = sys.argv[1]
    if mode == "payloads":
        count, size = int(sys.argv[2]), int(sys.argv[3])
        for n in range(count):
            print(as_json(n, size))
        return
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    count, rate = int(sys.argv[2]), float(sys.argv[3])
    if mode == "messages":
        size = int(sys.argv[4])
        datagrams = [message(n, size).encode() for n in range(count)]
    else:
        datagrams = []
        for n in range(count):
            source = "acme.bench.s%05d" % n
            datagrams.append(("xap-hbeat\n{\nv=13\nhop=1\nuid=FF%05X0\nclass=xap-hbeat.alive\n"
                              "source=%s\ninterval=600\n}\n" % (n, source)).encode())
            datagrams.append(("xap-header\n{\nv=12\nhop=1\nuid=FF%05X0\nclass=xAPBSC.info\n"
                              "source=%s:out.1\n}\noutput.state\n{\nstate=on\nlevel=50%%\n}\n"
                              % (n, source)).encode())
    elapsed = pace(sock, datagrams, rate)
    print("%.3f" % elapsed)


main()
