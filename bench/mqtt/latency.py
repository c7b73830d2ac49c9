#!/usr/bin/env python3
"""Stamped xAP datagrams for the site-to-site benchmark.

  latency.py send BROADCAST COUNT RATE     COUNT datagrams to BROADCAST:3639,
                                           RATE per second, each stamped with
                                           its CLOCK_MONOTONIC send time
  latency.py receive PORT COUNT SECONDS [HUB]
                                           receives on PORT (3639: every
                                           datagram of the host's network; else
                                           127.0.0.1:PORT, registered with the
                                           hub by a heartbeat to HUB:3639);
                                           prints "ready", then, after COUNT
                                           stamped datagrams or SECONDS,
                                           "received N p50 MS p99 MS"

CLOCK_MONOTONIC is the machine's, the same in every network namespace, so
the send and receive times of two namespaces compare.
"""
import socket
import sys
import time


def send(broadcast, count, rate):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    start = time.monotonic()
    for n in range(count):
        due = start + n / rate
        while time.monotonic() < due:
            pass
        text = ("xap-header\n{\nv=12\nhop=1\nuid=FF00BF00\nclass=bench.stamp\n"
                "source=acme.bench.sender\n}\nstamp\n{\nn=%d\nt=%d\n}\n"
                % (n, time.monotonic_ns()))
        sock.sendto(text.encode(), (broadcast, 3639))


def receive(port, count, seconds, hub):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    if port == 3639:
        sock.bind(("0.0.0.0", port))
    else:
        sock.bind(("127.0.0.1", port))
        beat = ("xap-hbeat\n{\nv=13\nhop=1\nuid=FF00BF10\nclass=xap-hbeat.alive\n"
                "source=acme.bench.receiver\ninterval=60\nport=%d\n}\n" % port)
        tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.settimeout(0.2)
        for _ in range(25):  # until the hub relays the heartbeat back
            tx.sendto(beat.encode(), (hub, 3639))
            try:
                if b"acme.bench.receiver" in sock.recv(2048):
                    break
            except socket.timeout:
                pass
    print("ready", flush=True)
    seen = {}
    deadline = time.monotonic() + seconds
    while len(seen) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data = sock.recv(2048)
        except socket.timeout:
            break
        now = time.monotonic_ns()
        if b"class=bench.stamp" not in data:
            continue
        fields = dict(line.split("=", 1) for line in data.decode().split("\n") if "=" in line)
        seen.setdefault(int(fields["n"]), (now - int(fields["t"])) / 1e6)
    latencies = sorted(seen.values())

    def at(share):
        return latencies[min(len(latencies) - 1, int(share * len(latencies)))] if latencies else 0

    print("received %d p50 %.3f p99 %.3f" % (len(seen), at(0.50), at(0.99)), flush=True)


def main():
    if sys.argv[1] == "send":
        send(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    else:
        receive(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]),
                sys.argv[5] if len(sys.argv) > 5 else "")


main()
