#!/usr/bin/env python3
"""Scrapes exporters in turn on the virtual GPU, each run as a normal user,
and reports each one's latency and CPU time per scrape. Runs as root inside
`qvnsim run --plain` (bench/exporter_vs_node starts it there).

    scrape_alternately.py --scrapes N --reconnecting M NAME=COMMAND... [NAME=COMMAND...]

Each COMMAND is a program and its options, split at spaces, with {port}
standing for the loopback port it is to listen on. The first is the one the
others are compared with. Every scrape is a GET of /metrics on 127.0.0.1;
the exporters take their turns round by round, the first of each round
moving on by one, so that none always follows the same other."""
import argparse
import glob
import http.client
import os
import re
import socket
import statistics
import subprocess
import sys
import time

USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
TICKS = os.sysconf("SC_CLK_TCK")
READY_SECONDS = 10


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def lay_out_hwmon_class():
    """The hwmon class directory as Linux has it, which the virtual GPU's
    plain files lack: /sys/class/hwmon/hwmonN linking each GPU's hwmon
    directory, and in that directory `device` linking its PCI device, by
    which a node-level exporter names the chip. Returns the GPUs' bus
    identifiers."""
    os.makedirs("/sys/class/hwmon", exist_ok=True)
    bus_ids = []
    for hwmon in sorted(glob.glob("/sys/class/drm/card*/device/hwmon/hwmon*")):
        card = hwmon.split("/")[4]
        with open("/sys/class/drm/%s/qvn_dbdf" % card, encoding="ascii") as node:
            bus_id = node.read().strip()
        bus_ids.append(bus_id)
        link = "/sys/class/hwmon/" + os.path.basename(hwmon)
        if not os.path.islink(link):
            os.symlink(os.path.relpath(hwmon, "/sys/class/hwmon"), link)
        pci = "/sys/devices/pci%s:00/%s" % (bus_id[:4], bus_id)
        device = hwmon + "/device"
        if os.path.isdir(pci) and not os.path.lexists(device):
            os.symlink(os.path.relpath(pci, hwmon), device)
    return bus_ids


def chip_of(bus_id):
    """The node exporter's chip label of a hwmon device on the PCI bus."""
    return re.sub(r"[^a-zA-Z0-9_:]", "_", "pci%s:00_%s" % (bus_id[:4], bus_id))


class Exporter:
    def __init__(self, name, command):
        self.name = name
        self.port = free_port()
        argv = command.replace("{port}", str(self.port)).split()
        self.log = open("/tmp/%s-%d.log" % (name, self.port), "w+b")  # the private /tmp
        self.process = subprocess.Popen(USER + argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        self.connection = None
        self.latencies = []
        self.reconnects = 0
        self.size = 0

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid, encoding="ascii") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime

    def get(self, path="/metrics"):
        """One GET on the kept connection (opened when there is none)."""
        if self.connection is None:
            self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        self.connection.request("GET", path)
        response = self.connection.getresponse()
        body = response.read()
        if response.status != 200:
            raise RuntimeError("%s answered %d" % (self.name, response.status))
        if response.will_close:  # the server would not keep the connection
            self.reconnects += 1
            self.close()
        return body.decode()

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def wait_ready(self):
        deadline = time.monotonic() + READY_SECONDS
        while True:
            try:
                return self.get()
            except OSError:
                self.close()
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.log.seek(0)
                    sys.exit("%s did not start:\n%s" % (self.name, self.log.read().decode()))
                time.sleep(0.05)

    def stop(self):
        self.close()
        self.process.terminate()
        self.process.wait(timeout=10)
        self.log.close()


def check_node(text, bus_ids):
    """The node exporter's hwmon collector must see every GPU's chip, or the
    comparison would measure nothing."""
    if 'node_scrape_collector_success{collector="hwmon"} 1' not in text:
        sys.exit("the node exporter's hwmon collector failed:\n" + text)
    chips = set(re.findall(r'^node_hwmon_chip_names\{chip="([^"]*)",chip_name="qvngpu"\} 1$',
                           text, re.M))
    missing = [b for b in bus_ids if chip_of(b) not in chips]
    if missing:
        sys.exit("the node exporter sees no hwmon chip of the GPUs at %s" % ", ".join(missing))
    series = len(re.findall(r"^node_hwmon_\w+\{chip=\"pci", text, re.M))
    return "node exporter: %d hwmon series of %d GPU chips" % (series, len(chips))


def check_ours(name, text, gpus):
    up = re.findall(r"^qvngpu_up\{[^}]*\} 1$", text, re.M)
    if len(up) != gpus:
        sys.exit("%s: %d of %d GPUs up" % (name, len(up), gpus))
    return "%s: %d GPUs up, %d series" % (name, gpus, len(re.findall(r"^qvngpu_", text, re.M)))


def scrape_rounds(exporters, rounds, reconnect):
    """Scrapes each exporter `rounds` times, in turn; the CPU time of each
    over its scrapes, per scrape."""
    cpu = {e.name: e.cpu_seconds() for e in exporters}
    for e in exporters:
        e.latencies = []
    for n in range(rounds):
        for i in range(len(exporters)):
            e = exporters[(n + i) % len(exporters)]
            start = time.perf_counter()
            e.size = len(e.get())
            e.latencies.append(time.perf_counter() - start)
            if reconnect:
                e.close()
    return {e.name: (e.cpu_seconds() - cpu[e.name]) / rounds for e in exporters}


def quantile(values, q):
    return statistics.quantiles(values, n=100, method="inclusive")[int(q * 100) - 1]


def report(title, exporters, cpu):
    print("== %s" % title)
    print("%-14s %10s %10s %14s %10s" % ("exporter", "median ms", "p90 ms", "cpu ms/scrape",
                                          "bytes"))
    rows = {}
    for e in exporters:
        rows[e.name] = (statistics.median(e.latencies), quantile(e.latencies, 0.9), cpu[e.name])
        print("%-14s %10.3f %10.3f %14.3f %10d" % (e.name, rows[e.name][0] * 1e3,
                                                  rows[e.name][1] * 1e3, cpu[e.name] * 1e3,
                                                  e.size))
    base = rows[exporters[0].name]
    for e in exporters[1:]:
        print("%s/%s: median %.2f, p90 %.2f, cpu %.2f" % (
            e.name, exporters[0].name, rows[e.name][0] / base[0], rows[e.name][1] / base[1],
            rows[e.name][2] / base[2] if base[2] else float("nan")))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scrapes", type=int, default=500)
    parser.add_argument("--reconnecting", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=20)
    parser.add_argument("exporters", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    bus_ids = lay_out_hwmon_class()
    exporters = [Exporter(*spec.split("=", 1)) for spec in args.exporters]
    try:
        for e in exporters:
            text = e.wait_ready()
            print(check_node(text, bus_ids) if e is exporters[0] else
                  check_ours(e.name, text, len(bus_ids)))
        scrape_rounds(exporters, args.warmup, False)
        cpu = scrape_rounds(exporters, args.scrapes, False)
        report("%d GPUs, kept-alive connections, %d scrapes each, in turn" % (
            len(bus_ids), args.scrapes), exporters, cpu)
        for e in exporters:
            if e.reconnects:
                print("%s: %d reconnections" % (e.name, e.reconnects))
        if args.reconnecting > 0:
            cpu = scrape_rounds(exporters, args.reconnecting, True)
            report("%d GPUs, a new connection per scrape, %d scrapes each, in turn" % (
                len(bus_ids), args.reconnecting), exporters, cpu)
    finally:
        for e in exporters:
            e.stop()


if __name__ == "__main__":
    main()
