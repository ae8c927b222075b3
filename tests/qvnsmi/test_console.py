"""The library's console lines never reach standard output: silenced, or
on standard error with -v."""
import json

import pytest

from conftest import QVNSMI, run

DUMP = "/sys/kernel/debug/qvngpu/gpu00/debug_dump"


@pytest.fixture
def noisy(default_scenario, write_scenario):
    # The driver version reading prints "open error" when the dump cannot be
    # opened.
    default_scenario["files"][DUMP] = {"mode": "0400", "raw": "", "open_error": "EACCES"}
    return write_scenario(default_scenario)


@pytest.mark.parametrize("args,line", [
    (["--json"], "open error"),
    (["--json", "-q"], "open error"),
    (["--query-gpu=index,driver_version", "--format=csv"], "open error"),
    (["--version"], "open error"),
    (["--oob", "--json"], "PCI device driver is loaded."),
])
def test_console_lines_go_to_standard_error_with_v_only(noisy, args, line):
    quiet = run(args, scenario=noisy)
    loud = run(args + ["-v"], scenario=noisy)
    assert quiet.returncode == loud.returncode == 0
    assert quiet.stderr == ""
    assert line in loud.stderr
    assert line not in loud.stdout
    if "--json" in args:
        # The same document, but for the time, the pid and the command of qvnsmi itself.
        documents = [json.loads(result.stdout) for result in (quiet, loud)]
        for document in documents:
            document.pop("timestamp")
            for process in document["processes"]:
                process.pop("pid")
                process.pop("command")
        assert documents[0] == documents[1]
    else:
        assert quiet.stdout == loud.stdout


def test_no_trace_log_unless_asked(tmp_path):
    log = tmp_path / "trace.log"
    script = '"$0" "$@" >/dev/null; test ! -e /tmp/smi.log && echo no-default-log'
    quiet = run(None, command=["sh", "-c", script, QVNSMI])
    assert quiet.stdout == "no-default-log\n"
    traced = run(["--trace-log", str(log)])
    assert traced.returncode == 0, traced.stderr
    assert "qvnml_init" in log.read_text()
    assert run(["--trace-log", "relative.log"]).returncode == 2


def test_a_trace_log_open_to_others_is_narrowed_and_said(tmp_path):
    """Earlier releases created the log with mode 0644; root's events carry
    the root-only debug dump."""
    log = tmp_path / "trace.log"
    log.write_text("")
    log.chmod(0o644)
    result = run(["--trace-log", str(log), "-i", "0", "--query-gpu=index", "--format=csv"])
    assert result.returncode == 0
    assert result.stderr == ("qvnsmi: the trace log %s had mode 0644, open to other users: "
                             "it is now 0600, its owner's alone\n" % log)
    assert log.stat().st_mode & 0o777 == 0o600
    assert "had mode 0644, open to other users: now 0600" in log.read_text()
    again = run(["--trace-log", str(log), "-i", "0", "--query-gpu=index", "--format=csv"])
    assert again.stderr == ""
