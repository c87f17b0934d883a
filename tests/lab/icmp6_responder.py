#!/usr/bin/python3
"""Answers every ICMPv6 echo request to one address in a way of the test's choice.

Run in the lab's target namespace while its kernel ignores IPv6 echoes
(net.ipv6.icmp.echo_ignore_all=1): each echo request to ADDRESS gets, from
ADDRESS, either an echo reply DELAY milliseconds late (--delay) or an ICMPv6
message of the given type and code quoting the request as an error does
(--type, --code). The kernel fills in the checksum. Prints "READY" once it
listens.
"""
import argparse
import ctypes
import signal
import socket
import struct
import sys
import threading


def main():
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--type", type=int)
    p.add_argument("--code", type=int, default=0)
    args = p.parse_args()
    # Ends with the test that started it, however that ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

    sock = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    # Bound to the address: only packets to it arrive here.
    sock.bind((args.address, 0))
    print("READY", flush=True)
    while True:
        message, sender = sock.recvfrom(65535)
        if len(message) < 8 or message[0] != 128:  # echo request
            continue
        if args.type is None:
            reply = bytes([129, 0, 0, 0]) + message[4:]
            threading.Timer(args.delay / 1000.0, sock.sendto, (reply, sender[:2])).start()
            continue
        # The invoking packet's IPv6 header, which the socket does not show.
        header = struct.pack("!IHBB", 6 << 28, len(message), 58, 62)
        header += socket.inet_pton(socket.AF_INET6, sender[0]) + socket.inet_pton(socket.AF_INET6, args.address)
        quote = (header + message)[:1280 - 48]
        sock.sendto(struct.pack("!BBHI", args.type, args.code, 0, 0) + quote, sender[:2])


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
