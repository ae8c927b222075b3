"""qvnsmi top through a real terminal: tmux runs it inside the virtual GPU in
a detached session of a fixed size on a private socket; the screen is read
back with capture-pane and compared with the scenario, keys are sent, the
window resized, and the terminal checked after the end."""
import os
import shlex
import signal
import subprocess
import time
import unicodedata

import pytest

from conftest import NOBODY, QVNSIM, QVNSMI, copy_gpu, init_name, run
from scenario_values import expected_gpu, expected_processes

WAIT = 5.0  # seconds for a screen to show what a test waits for
# What the pane's shell prints when qvnsmi has ended, and its status.
ENDED = "top ended: "


def cells(line):
    """The line as terminal columns: a wide character takes two, the second
    an empty string, so that an index is a column."""
    out = []
    for char in line:
        out.append(char)
        if unicodedata.east_asian_width(char) in ("W", "F"):
            out.append("")
    return out


class TopPane:
    """`qvnsmi top ARGS` in a tmux session of its own, run by a shell that
    saves the terminal's settings before and after and prints the status."""

    def __init__(self, tmp_path, args=(), scenario=None, user=None, size=(80, 24), env=()):
        self.socket = str(tmp_path / "tmux.sock")
        self.before, self.after = tmp_path / "stty.before", tmp_path / "stty.after"
        runner = [QVNSIM, "run"]
        if scenario is not None:
            runner += ["--scenario", scenario]
        if user is not None:
            runner += ["--user", str(user)]
        runner += ["--", QVNSMI, "top"] + list(args)
        script = ('stty -g > {0}; "$@"; echo "{1}$?"; stty -g > {2}; exec sleep 60'
                  .format(shlex.quote(str(self.before)), ENDED, shlex.quote(str(self.after))))
        self.tmux("new-session", "-d", "-s", "top", "-x", str(size[0]), "-y", str(size[1]),
                  "env", "LANG=C.UTF-8", *env, "sh", "-c", script, "sh", *runner)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, text=True, check=True, timeout=10).stdout

    def screen(self):
        text = self.tmux("capture-pane", "-p", "-t", "top")
        return text[:-1].split("\n") if text.endswith("\n") else text.split("\n")

    def wait_for(self, check, what):
        """The first screen for which check(screen) holds, within WAIT."""
        deadline = time.monotonic() + WAIT
        while True:
            screen = self.screen()
            if check(screen):
                return screen
            assert time.monotonic() < deadline, "no %s on the screen:\n%s" % (
                what, "\n".join(screen))
            time.sleep(0.05)

    def wait_text(self, text):
        return self.wait_for(lambda screen: any(text in line for line in screen), repr(text))

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "top", *keys)

    def show(self, name):
        return self.tmux("display-message", "-p", "-t", "top", "#{%s}" % name).strip()

    def qvnsmi_pid(self):
        """qvnsmi, the child of the runner, the child of the pane's shell."""
        def child(parent, name):
            found = subprocess.run(["pgrep", "-x", "-P", str(parent), name],
                                   capture_output=True, text=True).stdout.split()
            assert len(found) == 1, (parent, name, found)
            return int(found[0])
        return child(child(int(self.show("pane_pid")), "qvnsim"), "qvnsmi")

    def ended(self):
        """The status qvnsmi ended with, once the shell has printed it."""
        screen = self.wait_text(ENDED)
        line = next(line for line in screen if ENDED in line)
        return int(line.split(ENDED)[1].split()[0])

    def assert_restored(self):
        """The normal screen, the cursor shown, the settings as they were."""
        assert self.show("alternate_on") == "0"
        assert self.show("cursor_flag") == "1"
        deadline = time.monotonic() + WAIT
        while not self.after.exists() or not self.after.read_text():
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert self.after.read_text() == self.before.read_text()

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                       timeout=10)


@pytest.fixture
def top(tmp_path):
    panes = []

    def start(*args, **kwargs):
        panes.append(TopPane(tmp_path, *args, **kwargs))
        return panes[-1]
    yield start
    for pane in panes:
        pane.close()


def gpu_rows(screen):
    """The GPU rows: {index: (selected, name, [the columns after the name])}."""
    start = next((i for i, line in enumerate(screen) if line.startswith(" GPU Name")), None)
    rows = {}
    if start is None:
        return rows
    for line in screen[start + 1:]:
        columns = cells(line)
        if len(columns) < 5 or not "".join(columns[1:4]).strip().isdigit():
            break
        name = "".join(columns[5:17]).rstrip()
        rest = "".join(columns[18:])
        rows[int("".join(columns[1:4]))] = (columns[0] == ">", name, rest)
    return rows


def gpu_values(rest):
    """Temperature, power/cap, fan, clocks, then the texts of the two bars."""
    head, _, bars = rest.partition("[")
    util, _, memory = bars.partition("] [")
    return head.split() + [util.strip("| "), memory.rstrip("]").strip("| ")]


def process_rows(screen):
    """(selected, pid, user, gpu, memory, name) of each process row."""
    start = next((i for i, line in enumerate(screen) if line.lstrip().startswith("PID USER")),
                 None)
    rows = []
    if start is None:
        return rows
    for line in screen[start + 1:]:
        fields = line[1:].split(None, 4)
        if len(fields) < 5 or not fields[0].isdigit():
            break
        rows.append((line[0] == ">", int(fields[0]), fields[1], int(fields[2]), fields[3],
                     fields[4].rstrip()))
    return rows


def title(screen):
    return screen[0]


def expected_row(scenario, index, root=True):
    gpu = expected_gpu(scenario, index, root=root)
    util = "%d%%" % gpu["utilization.gpu"] if "utilization.gpu" in gpu else "-"
    memory = "%d/%d" % (gpu["memory.used"], gpu["memory.total"]) if root else "root"
    if not root and index == 0:
        util = "root"
    return ["%dC" % gpu["temperature.gpu"], "%d/%dW" % (gpu["power.draw"], gpu["power.limit"]),
            str(gpu["fan.speed"]), str(gpu["clocks.gr"]), str(gpu["clocks.mem"]), util, memory]


def expected_process_list(scenario, caller, user):
    names = {caller: "qvnsmi", 1: init_name()}
    users = {caller: user, 1: "root"}
    return [(pid, users[pid], index, "%dMiB" % memory, names[pid])
            for index in range(len(scenario["gpus"]))
            for pid, memory in expected_processes(scenario, index, caller)]


def test_top_shows_each_gpu_and_process_and_answers_its_keys(top, default_scenario):
    pane = top(["-d", "0.2"])
    screen = pane.wait_text("History of utilisation (%)")
    assert title(screen).startswith("qvnsmi top  every 0.2 s  graph: utilisation  sort: memory")
    assert "root: needs root" not in title(screen)
    assert screen[-1].startswith("q quit  arrows/j/k select  Tab pane  s sort  g graph")
    rows = gpu_rows(screen)
    assert sorted(rows) == list(range(len(default_scenario["gpus"])))
    for index, (selected, name, rest) in rows.items():
        assert selected == (index == 0)
        assert name == default_scenario["gpus"][index]["nodes"]["qvn_product_name"]
        assert gpu_values(rest) == expected_row(default_scenario, index)

    caller = pane.qvnsmi_pid()
    processes = expected_process_list(default_scenario, caller, "root")
    by_memory = sorted(processes, key=lambda p: (-int(p[3][:-3]), p[2], p[0]))
    assert [row[1:] for row in process_rows(screen)] == by_memory
    for sort, order in (("PID", lambda p: (p[0], p[2])), ("name", lambda p: (p[4], p[2], p[0]))):
        pane.keys("s")
        screen = pane.wait_text("sort: " + sort)
        assert [row[1:] for row in process_rows(screen)] == sorted(processes, key=order)

    # The graphs and the label of each GPU's latest value.
    gpu0 = expected_gpu(default_scenario, 0)
    for heading, latest in (("temperature (C)", "%dC" % gpu0["temperature.gpu"]),
                            ("power (W)", "%dW" % gpu0["power.draw"]),
                            ("utilisation (%)", "%d%%" % gpu0["utilization.gpu"])):
        pane.keys("g")
        screen = pane.wait_text("History of " + heading)
        graph = screen[next(i for i, line in enumerate(screen) if "History of" in line) + 1:]
        assert any(line.startswith(">  0 %5s " % latest) for line in graph), graph

    # The selection moves down and back; Tab takes it to the processes.
    pane.keys("j")
    assert pane.wait_for(lambda s: gpu_rows(s)[1][0] and not gpu_rows(s)[0][0], "GPU 1 selected")
    pane.keys("k", "Tab", "j")
    screen = pane.wait_for(lambda s: [r[0] for r in process_rows(s)][:2] == [False, True],
                           "the second process selected")
    pane.keys("+")
    pane.wait_text("every 0.5 s")
    pane.keys("-", "-")
    pane.wait_text("every 0.1 s")
    pane.keys("-")  # 0.1 s is the shortest
    pane.keys("h")
    screen = pane.wait_text("  s                 sort the processes by memory, PID or name")
    pane.keys("h")
    screen = pane.wait_text("History of")
    assert "every 0.1 s" in title(screen)
    pane.keys("q")
    assert pane.ended() == 0
    pane.assert_restored()


def test_a_user_who_is_not_root_sees_what_needs_root(top, default_scenario, write_scenario):
    # GPU 1's processes are listed for root only.
    default_scenario["files"]["/dev/dri/card1"]["mode"] = "0600"
    pane = top(user=NOBODY, scenario=write_scenario(default_scenario))
    screen = pane.wait_text("History of")
    assert title(screen).endswith("root: needs root")
    for index, (_, _, rest) in gpu_rows(screen).items():
        assert gpu_values(rest) == expected_row(default_scenario, index, root=False)
    caller = pane.qvnsmi_pid()
    processes = [p for p in expected_process_list(default_scenario, caller, "nobody")
                 if p[2] == 0]
    assert sorted(row[1:] for row in process_rows(screen)) == sorted(processes)
    heading = next(i for i, line in enumerate(screen) if line.lstrip().startswith("PID USER"))
    assert screen[heading + len(processes) + 1].rstrip() == (
        "        - the processes of GPU 1 need root")
    pane.keys("C-c")
    assert pane.ended() == 0
    pane.assert_restored()


def test_i_chooses_the_gpus_and_their_processes(top, default_scenario):
    pane = top(["-i", "1"])
    screen = pane.wait_text("History of")
    rows = gpu_rows(screen)
    assert list(rows) == [1]
    assert gpu_values(rows[1][2]) == expected_row(default_scenario, 1)
    assert [row[1:] for row in process_rows(screen)] == [
        (1, "root", 1, "48MiB", init_name())]
    pane.keys("q")
    assert pane.ended() == 0


def sixteen_gpus(scenario):
    for card in range(2, 16):
        copy_gpu(scenario, 1, card, 0x10 + card)
    # A name of wide characters: the columns after it stay aligned.
    scenario["gpus"][1]["nodes"]["qvn_product_name"] = "QVN \u6771\u4eac A0"
    return scenario


def test_sixteen_gpus_scroll_in_24_lines_and_the_view_follows_resizing(
        top, default_scenario, write_scenario):
    pane = top(scenario=write_scenario(sixteen_gpus(default_scenario)))
    screen = pane.wait_text("History of")
    assert len(screen) == 24
    assert screen[1].rstrip().endswith("GPUs 1-8 of 16")
    rows = gpu_rows(screen)
    assert sorted(rows) == list(range(8))
    assert rows[1][1] == "QVN \u6771\u4eac A0"
    # The wide name takes its 11 columns: every row's temperature stands in
    # the same four columns.
    first = next(i for i, line in enumerate(screen) if line.startswith(" GPU Name")) + 1
    for line in screen[first:first + 8]:
        assert "".join(cells(line)[18:22]).strip().endswith("C"), line
    assert gpu_values(rows[1][2]) == expected_row(default_scenario, 1)
    # The process list keeps its heading and rows below the graphs.
    assert process_rows(screen)

    pane.keys(*["j"] * 12)
    screen = pane.wait_for(lambda s: s[1].rstrip().endswith("GPUs 6-13 of 16"), "GPUs 6-13")
    assert [index for index, row in gpu_rows(screen).items() if row[0]] == [12]

    pane.tmux("resize-window", "-t", "top", "-x", "120", "-y", "50")
    # The whole screen redrawn: its last line, the help, is drawn last.
    screen = pane.wait_for(lambda s: len(s) == 50 and len(gpu_rows(s)) == 16 and
                           s[-1].startswith("q quit"), "all 16 GPUs")
    assert "of 16" not in screen[1]
    assert screen[-1].startswith("q quit")
    assert all(len(cells(line)) <= 120 for line in screen)

    pane.tmux("resize-window", "-t", "top", "-x", "60", "-y", "12")
    screen = pane.wait_for(lambda s: len(s) == 12 and "of 16" in s[1] and
                           s[-1].startswith("q quit"), "a small window")
    assert screen[0].startswith("qvnsmi top")
    pane.keys("q")
    assert pane.ended() == 0
    pane.assert_restored()


def test_a_hung_gpu_is_marked_while_the_screen_keeps_answering(
        top, default_scenario, write_scenario):
    node = default_scenario["gpus"][1]["hwmon_nodes"]["temp1_input"]
    value = node if isinstance(node, str) else node["value"]
    default_scenario["gpus"][1]["hwmon_nodes"]["temp1_input"] = {"value": value,
                                                                 "delay_ms": 700}
    pane = top(["-d", "0.2"], scenario=write_scenario(default_scenario))
    hung = pane.wait_for(lambda s: gpu_rows(s).get(1) and "did not answer within 0.2 s"
                         in gpu_rows(s)[1][2], "GPU 1 not answering")
    assert gpu_values(gpu_rows(hung)[0][2]) == expected_row(default_scenario, 0)
    # Keys are answered while GPU 1 hangs.
    pane.keys("g")
    pane.wait_text("History of temperature (C)")
    # Its slow answer comes, and the row shows it.
    pane.wait_for(lambda s: gpu_rows(s).get(1) and gpu_values(gpu_rows(s)[1][2]) ==
                  expected_row(default_scenario, 1), "GPU 1's answer")
    pane.wait_for(lambda s: gpu_rows(s).get(1) and "; last answer" in gpu_rows(s)[1][2],
                  "the age of GPU 1's last answer")
    pane.keys("q")
    assert pane.ended() == 0
    pane.assert_restored()


@pytest.mark.parametrize("signum,status", [(signal.SIGTERM, 0), (signal.SIGHUP, 0),
                                           (signal.SIGINT, 0),
                                           (signal.SIGSEGV, 128 + signal.SIGSEGV),
                                           (signal.SIGABRT, 128 + signal.SIGABRT)],
                         ids=["SIGTERM", "SIGHUP", "SIGINT", "SIGSEGV", "SIGABRT"])
def test_every_end_gives_the_terminal_back(top, signum, status):
    pane = top()
    pane.wait_text("History of")
    assert pane.show("alternate_on") == "1"
    os.kill(pane.qvnsmi_pid(), signum)
    assert pane.ended() == status
    pane.assert_restored()


def test_a_terminal_of_an_unknown_type_is_told(top):
    pane = top(env=["TERM=no-such-terminal"])
    assert pane.ended() == 1
    assert "qvnsmi: top cannot draw on this terminal (TERM=no-such-terminal)" in pane.screen()
    pane.assert_restored()


def test_top_needs_a_terminal():
    result = run(["top"])
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr == ("qvnsmi: top needs a terminal: its standard input and output "
                             "must be one\n")
