#!/usr/bin/python3
"""Answers echo requests after a fixed delay: a path with a known trip time.

Runs in a lab namespace whose kernel ignores echoes (icmp_echo_ignore_all=1).
Every echo request arriving there is answered by an echo reply carrying the same
identifier, sequence number and data, DELAY milliseconds after it came in.
Prints READY once it listens.
"""
import os
import socket
import struct
import sys
import threading
import time

# The lab's responder has the Internet checksum this needs.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab"))
from icmp_responder import checksum  # noqa: E402


def main():
    delay = float(sys.argv[1]) / 1000.0
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    print("READY", flush=True)
    while True:
        packet, (source, _) = sock.recvfrom(65535)
        header = (packet[0] & 0x0F) * 4
        icmp = packet[header:]
        if len(icmp) < 8 or icmp[0] != 8:
            continue
        reply = bytearray(icmp)
        reply[0] = 0
        reply[2:4] = b"\0\0"
        reply[2:4] = struct.pack("!H", checksum(bytes(reply)))
        due = time.monotonic() + delay
        threading.Timer(max(0.0, due - time.monotonic()), sock.sendto, (bytes(reply), (source, 0))).start()


if __name__ == "__main__":
    main()
