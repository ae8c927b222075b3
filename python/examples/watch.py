#!/usr/bin/env python3
"""Prints a line per GPU every second: temperature, power, graphics clock,
fan and memory use, until interrupted (Ctrl-C or SIGTERM).

    watch.py [--count N] [--interval SECONDS] [--library PATH]

Memory use needs root; values that a GPU does not give show as "-".
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from types import FrameType
from typing import List, Optional, Union

import qvnml

MIB = 1024 * 1024


def shown(value: Union[int, float, None], unit: str, scale: float = 1) -> str:
    return "-" if value is None else f"{value / scale:.0f} {unit}"


def line(gpu: qvnml.Gpu) -> str:
    temperature = gpu.temperature()
    power = gpu.power()
    clocks = gpu.clocks()
    fan = gpu.fan()
    memory = gpu.memory()
    return "  ".join(
        [
            f"{gpu.index}",
            gpu.bus_id,
            shown(temperature.gpu, "C"),
            f"{shown(power.draw, 'W')} / {shown(power.cap, 'W')}",
            shown(clocks.graphics, "MHz"),
            f"fan {shown(fan.speed, 'RPM')}",
            f"mem {shown(memory.used, 'MiB', MIB)} / {shown(memory.total, 'MiB', MIB)}",
        ]
    )


def stop(signum: int, frame: Optional[FrameType]) -> None:
    raise SystemExit(0)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Prints a line per GPU every second.")
    parser.add_argument(
        "--count", type=int, default=0, help="rounds to print (0: until interrupted)"
    )
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between rounds")
    parser.add_argument("--library", help="path of lib_qvnsmi.so (default: the library search)")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, stop)

    with qvnml.Session(library=args.library) as session:
        gpus = session.gpus()
        rounds = 0
        try:
            while True:
                stamp = time.strftime("%H:%M:%S")
                for gpu in gpus:
                    print(f"{stamp}  {line(gpu)}", flush=True)
                rounds += 1
                if rounds == args.count:
                    break
                time.sleep(args.interval)
        except KeyboardInterrupt:
            pass
        except BrokenPipeError:  # the reader has gone (watch.py | head)
            sys.stdout = open(os.devnull, "w")
    return 0


if __name__ == "__main__":
    sys.exit(main())
