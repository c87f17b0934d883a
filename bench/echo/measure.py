"""Runs one echo load per tool and worker count and prints a table.

Loads: N workers (N = 1, 16, 255) each pinging its own loopback address
127.1.x.y at a fixed interval: our client (echo_bench, one thread per
worker), one fping for all targets, one iputils ping per target.

CPU time per echo: the scheduler's exact run time of all the load's threads
(/proc/PID/task/TID/schedstat) read at the start and end of a window in the
middle of the run, divided by the echoes due in that window. The start and
end of the processes stay outside; getrusage's user and system times are no
use here, as they are sampled at the scheduler tick and a tool woken by a
timer is charged whole ticks.

Socket reads per echo: for fping and ping, receive calls counted by strace in
a separate, shorter run (strace slows the tools, so that run is not timed);
our client counts the packets its sockets read itself (under strace the
moment between a socket's creation and its filter grows, and with it the
unfiltered packets to drain).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

WORKER_COUNTS = (1, 16, 255)
REPEATS = 3  # the median is printed
WARM_UP_S = 1.0
WINDOW_S = 4.0
REQUEST_DATA = 1016  # data bytes of a 1024-byte ICMP echo request


def targets(count):
    return [f"127.1.{i // 250}.{i % 250 + 1}" for i in range(count)]


def commands(tool, workers, driver, echoes, interval):
    """The commands started together for one load."""
    hosts = targets(workers)
    if tool == "kelvaro":
        return [[driver, str(workers), str(echoes), str(interval), "2000", *hosts]]
    if tool == "fping":
        return [["fping", "-q", "-c", str(echoes), "-p", str(interval), "-i", "0.1",
                 "-b", str(REQUEST_DATA), "-t", "2000", *hosts]]
    return [["ping", "-q", "-n", "-c", str(echoes), "-i", str(interval / 1000),
             "-s", str(REQUEST_DATA), "-W", "2", host] for host in hosts]


def run_ns(pids):
    """Run time in ns of all threads of the processes, so far."""
    total = 0
    for pid in pids:
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def run_window(cmds, workers, interval):
    """CPU microseconds per echo within the window, and the outputs."""
    processes = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                 for c in cmds]
    pids = [p.pid for p in processes]
    time.sleep(WARM_UP_S)
    before, started = run_ns(pids), time.monotonic()
    time.sleep(WINDOW_S)
    after, ended = run_ns(pids), time.monotonic()
    outputs = [p.communicate()[0] for p in processes]
    echoes = workers * (ended - started) * 1000 / interval
    return (after - before) / 1000 / echoes, outputs


def count_reads(cmds):
    with tempfile.TemporaryDirectory() as folder:
        tracers = [subprocess.Popen(["strace", "-f", "-qq", "-c", "-o", os.path.join(folder, f"t{i}"),
                                     "-e", "trace=recv,recvfrom,recvmsg", *c],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for i, c in enumerate(cmds)]
        for t in tracers:
            t.wait()
        calls = 0
        for name in os.listdir(folder):
            with open(os.path.join(folder, name)) as summary:
                for line in summary:
                    fields = line.split()
                    if len(fields) >= 5 and fields[-1] in ("recv", "recvfrom", "recvmsg"):
                        calls += int(fields[3])
        return calls


def answered(tool, outputs):
    text = "\n".join(outputs)
    if tool == "kelvaro":
        return json.loads(text.strip().splitlines()[-1])["answered"]
    import re
    if tool == "fping":
        return sum(int(m.group(1)) for m in re.finditer(r"xmt/rcv/%loss = \d+/(\d+)/", text))
    return sum(int(m.group(1)) for m in re.finditer(r"(\d+) received", text))


def main():
    driver, interval = sys.argv[1], int(sys.argv[2])
    echoes = int((WARM_UP_S + WINDOW_S + 1.0) * 1000 / interval)
    rows = []
    for workers in WORKER_COUNTS:
        for tool in ("kelvaro", "fping", "ping"):
            cmds = commands(tool, workers, driver, echoes, interval)
            samples = []
            for _ in range(REPEATS):
                cpu, outputs = run_window(cmds, workers, interval)
                samples.append(cpu)
            print(f"N={workers} {tool}: {', '.join('%.1f' % x for x in samples)} us/echo", file=sys.stderr)
            if tool == "kelvaro":
                reads = json.loads(outputs[0].strip().splitlines()[-1])["packets_read_per_echo"]
            else:
                short = commands(tool, workers, driver, 20, interval)
                reads = count_reads(short) / (workers * 20)
            rows.append((workers, tool, workers * echoes, answered(tool, outputs),
                         statistics.median(samples), reads))
    print(f"{echoes} echoes per worker, {interval} ms apart, 1024-byte requests, loopback targets; "
          f"CPU: median of {REPEATS} windows of {WINDOW_S:.0f} s")
    print(f"{'N':>4} {'tool':<8} {'sent':>6} {'answered':>8} {'CPU us/echo':>12} {'reads/echo':>11}")
    for workers, tool, sent, ok, cpu, reads in rows:
        print(f"{workers:>4} {tool:<8} {sent:>6} {ok:>8} {cpu:>12.1f} {reads:>11.2f}")
    base = {tool: cpu for workers, tool, _, _, cpu, _ in rows if workers == 1}
    for workers, tool, _, _, cpu, _ in rows:
        if workers == 255:
            print(f"{tool}: CPU per echo at N=255 is {cpu / base[tool]:.2f} times that at N=1")


if __name__ == "__main__":
    main()
