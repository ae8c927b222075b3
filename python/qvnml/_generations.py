"""How far the library's registry has moved on since a GPU object was made."""

from __future__ import annotations

from typing import Optional

from . import capi
from ._errors import InvalidArgument


class Generations:
    """Counts the changes of the library's registry, so that a GPU object can tell
    whether its handle still names the GPU it was made for.

    in_band changes with every qvnml_init and qvnml_shutdown of the package and
    when an out-of-band scan lost GPUs of in-band discovery that could not be
    found again;
    out_of_band with every out-of-band scan and every shutdown.
    """

    in_band = 0
    out_of_band = 0


def ensure_current(generation: Optional[int], generations: int, what: str) -> None:
    """Raises InvalidArgument when an object made at generation is no longer
    current (generations is the count it belongs to)."""
    if generation != generations:
        raise InvalidArgument(capi.QVNML_ERROR_INVALID_ARGUMENT, f"{what} has ended")
