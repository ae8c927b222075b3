"""Runs the installed qvnsmi as a user would, inside the virtual GPU.

The CTest fixture installs the project into a scratch prefix; QVNSMI names
the installed binary, QVNSIM the virtual GPU's runner, QVNSMI_DOCS the
docs directory (man page and JSON Schema).
"""
import copy
import json
import os
import subprocess

import pytest

QVNSMI = os.environ["QVNSMI"]
QVNSIM = os.environ["QVNSIM"]
DOCS = os.environ["QVNSMI_DOCS"]
HERE = os.path.dirname(os.path.abspath(__file__))
NOBODY = 65534


def run(args, scenario=None, user=None, live=False, plain=False, timeout=60, command=None):
    """qvnsmi ARGS (or COMMAND) on the virtual GPU; a CompletedProcess."""
    runner = [QVNSIM, "run"]
    if scenario is not None:
        runner += ["--scenario", scenario]
    if user is not None:
        runner += ["--user", str(user)]
    if live:
        runner.append("--live")
    if plain:
        runner.append("--plain")
    runner.append("--")
    runner += command if command is not None else [QVNSMI] + list(args)
    return subprocess.run(runner, capture_output=True, text=True, timeout=timeout)


def run_with_pid(args, **kwargs):
    """qvnsmi ARGS; (its pid, what it printed, the CompletedProcess).

    A shell prints its pid and becomes qvnsmi, whose pid the driver lists."""
    script = 'echo $$; exec "$0" "$@"'
    result = run(None, command=["sh", "-c", script, QVNSMI] + list(args), **kwargs)
    pid, _, out = result.stdout.partition("\n")
    return int(pid), out, result


def init_name():
    """The name of process 1, which the built-in machine lists on each GPU."""
    with open("/proc/1/status") as status:
        for line in status:
            if line.startswith("Name:"):
                return line.split(":", 1)[1].strip()
    return ""


@pytest.fixture(scope="session")
def default_scenario_text():
    return subprocess.run([QVNSIM, "scenario"], capture_output=True, text=True,
                          check=True).stdout


@pytest.fixture
def default_scenario(default_scenario_text):
    """The built-in machine, as the runner prints it: a copy of its own for
    each test to change."""
    return json.loads(default_scenario_text)


@pytest.fixture
def write_scenario(tmp_path):
    """Writes a scenario and gives its path."""
    def write(scenario, name="scenario.json"):
        path = tmp_path / name
        path.write_text(json.dumps(scenario))
        return str(path)
    return write


@pytest.fixture(scope="session")
def schema():
    with open(os.path.join(DOCS, "qvnsmi.schema.json")) as f:
        return json.load(f)


@pytest.fixture(scope="session")
def validate(schema):
    """Checks a document against the JSON Schema, and that each null value
    and only those have a reason in "unavailable"."""
    import jsonschema

    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)

    def leaves(obj, prefix=""):
        for key, value in obj.items():
            if key == "unavailable" and not prefix:
                continue
            name = prefix + key
            if isinstance(value, dict):
                yield from leaves(value, name + ".")
            else:
                yield name, value

    def check(document):
        errors = sorted(validator.iter_errors(document), key=str)
        assert not errors, "\n".join(str(e) for e in errors[:5])
        for gpu in document["gpus"]:
            nulls = {name for name, value in leaves(gpu) if value is None}
            reasons = set(gpu["unavailable"]) - {"processes"}
            assert nulls == reasons, gpu["index"]
        assert (document["driver_version"] is None) == ("driver_version" in document["unavailable"])
        return document
    return check


def copy_gpu(scenario, source, card, bus):
    """A further card like GPU `source` of the scenario, at another card
    number and PCI bus, with its own DRM node and hwmon number."""
    gpu = copy.deepcopy(scenario["gpus"][source])
    old = gpu["card"]
    gpu["card"] = card
    gpu["hwmon"] = 10 + card
    gpu["nodes"]["qvn_dbdf"] = "0000:%02x:00.0" % bus
    for name in list(gpu["nodes"]):
        if name.startswith("card%d-" % old):
            gpu["nodes"]["card%d-" % card + name.split("-", 1)[1]] = gpu["nodes"].pop(name)
    scenario["gpus"].append(gpu)
    scenario["files"]["/dev/dri/card%d" % card] = {"raw": "", "mode": "0666", "statistics": True}
    return gpu
