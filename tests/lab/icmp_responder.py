#!/usr/bin/python3
"""Answers every echo request to one address with another ICMP message.

Run in the lab's target namespace while its kernel ignores echoes
(icmp_echo_ignore_all=1): each echo request to ADDRESS gets an ICMP message of
the given type and code back, from ADDRESS, quoting the request's IP header
and data as a Linux router's ICMP error does, or with --short only the
header and the first eight bytes of data, the least RFC 792 asks for, as many
other routers do. Prints "READY" once it listens.
"""
import argparse
import ctypes
import signal
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def main():
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("--type", type=int, required=True)
    p.add_argument("--code", type=int, default=0)
    p.add_argument("--short", action="store_true")
    args = p.parse_args()
    # Ends with the test that started it, however that ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    sock.bind((args.address, 0))
    print("READY", flush=True)
    while True:
        datagram, (sender, _) = sock.recvfrom(65535)
        header_length = (datagram[0] & 0x0F) * 4
        if datagram[16:20] != socket.inet_aton(args.address) or len(datagram) < header_length + 8:
            continue
        if datagram[header_length] != 8:  # echo request
            continue
        quote = datagram[:header_length + 8] if args.short else datagram[:576 - 28]
        message = struct.pack("!BBHI", args.type, args.code, 0, 0) + quote
        message = message[:2] + struct.pack("!H", checksum(message)) + message[4:]
        sock.sendto(message, (sender, 0))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
