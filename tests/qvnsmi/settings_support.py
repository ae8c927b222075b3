"""Runs a setting and reads the GPU's node afterwards, in one sandbox."""
from conftest import QVNSMI, run

HWMON = {0: "/sys/class/drm/card0/device/hwmon/hwmon2",
         1: "/sys/class/drm/card1/device/hwmon/hwmon3"}


def set_and_read(args, node, gpu=0, user=None, scenario=None, timeout=60):
    """(status, stdout, stderr, the node's text afterwards) of qvnsmi ARGS."""
    script = '"$0" "$@"; status=$?; echo "@@$status@@"; cat %s/%s' % (HWMON[gpu], node)
    result = run(None, command=["sh", "-c", script, QVNSMI] + list(args), user=user,
                 scenario=scenario, timeout=timeout)
    out, _, rest = result.stdout.partition("@@")
    status, _, node_text = rest.partition("@@\n")
    return int(status), out, result.stderr, node_text.rstrip("\n")
