#!/usr/bin/env python3
"""Scrapes of kelvaro-agent for bench/agent-run.

  agent_scrape.py ready URL TARGETS [SECONDS]  waits until TARGETS targets have made an echo
  agent_scrape.py latency URL SCRAPES          times each of SCRAPES scrapes, one after another
  agent_scrape.py snapshot URL FILE            the counters of one scrape, with its moment, to FILE
  agent_scrape.py compare FILE FILE INTERVAL   packets read per echo and each target's echoes
                                                between two snapshots against the time between them
"""
import json
import math
import re
import sys
import time
import urllib.request

SERIES = re.compile(r'^(kelvaro_echo_requests_total|kelvaro_engine_\w+_total)(\{[^}]*\})? (\S+)$')
TARGET = re.compile(r'target="([^"]*)"')


def scrape(url):
    """The body and the moment it was read, within half the time the scrape took.

    The time ends with the last byte of the answer: decoding 3 MB of it is the
    scraper's work, and a busy machine's pauses in it are the scraper's too."""
    sent = time.monotonic()
    with urllib.request.urlopen(url, timeout=300) as answer:
        if answer.status != 200:
            raise RuntimeError(f"HTTP {answer.status}")
        body = answer.read()
    got = time.monotonic()
    return body.decode(), (sent + got) / 2, (got - sent) / 2


def counters(body):
    requests, engine = {}, {}
    for line in body.splitlines():
        m = SERIES.match(line)
        if not m:
            continue
        if m.group(1) == "kelvaro_echo_requests_total":
            requests[TARGET.search(m.group(2)).group(1)] = float(m.group(3))
        else:
            engine[m.group(1)] = float(m.group(3))
    return requests, engine


def ready(url, targets, seconds=600):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            requests, _ = counters(scrape(url)[0])
            if len(requests) >= targets and min(requests.values()) >= 1:
                return 0
        except OSError:
            pass
        time.sleep(1)
    print(f"agent_scrape: {targets} targets did not all make an echo in {seconds} s", file=sys.stderr)
    return 1


def latency(url, count):
    times, size = [], 0
    for _ in range(count):
        body, _, half = scrape(url)
        times.append(half * 2 * 1000)
        size = len(body)
    times.sort()
    p = lambda q: times[min(len(times) - 1, math.ceil(q * len(times)) - 1)]
    print(f"scrapes={count} bytes={size} p50_ms={p(0.5):.1f} p99_ms={p(0.99):.1f} max_ms={times[-1]:.1f}")


def snapshot(url, path):
    body, at, uncertainty = scrape(url)
    requests, engine = counters(body)
    with open(path, "w") as f:
        json.dump({"at": at, "uncertainty": uncertainty, "requests": requests, "engine": engine}, f)


def compare(first, second, interval):
    a, b = (json.load(open(p)) for p in (first, second))
    elapsed = b["at"] - a["at"]
    margin = a["uncertainty"] + b["uncertainty"]
    read = b["engine"]["kelvaro_engine_packets_read_total"] - a["engine"]["kelvaro_engine_packets_read_total"]
    sent = b["engine"]["kelvaro_engine_echoes_total"] - a["engine"]["kelvaro_engine_echoes_total"]
    made = [b["requests"][t] - a["requests"].get(t, 0) for t in b["requests"]]
    # One echo per interval; an echo under way at either snapshot may count on
    # either side. Fewer than that is an echo more than an interval late.
    fewest = math.floor((elapsed - margin) / interval) - 1
    late = sum(1 for m in made if m < fewest)
    print(f"targets={len(made)} elapsed_s={elapsed:.1f} expected={elapsed / interval:.2f} "
          f"min={min(made):.0f} max={max(made):.0f} late={late} echoes={sent:.0f} packets_read={read:.0f} "
          f"packets_per_echo={read / sent if sent else float('nan'):.4f}")


def main(argv):
    mode = argv[1]
    if mode == "ready":
        return ready(argv[2], int(argv[3]), float(argv[4]) if len(argv) > 4 else 600)
    if mode == "latency":
        latency(argv[2], int(argv[3]))
    elif mode == "snapshot":
        snapshot(argv[2], argv[3])
    elif mode == "compare":
        compare(argv[2], argv[3], float(argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
