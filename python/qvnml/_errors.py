"""The library's statuses as exceptions, one class per status, from one table."""

from __future__ import annotations

from typing import Dict, Optional, Tuple, Type

from . import _library, capi


def error_string(status: int) -> str:
    """The library's one-line text for a status code ("Unknown error" for a number
    that is no status)."""
    text: bytes = _library.library().qvnml_error_string(status)
    return text.decode("ascii", "replace")


class QvnmlError(Exception):
    """A call of the library did not succeed.

    status is the library's status code (a QVNML_ERROR_... number of
    qvnml.capi); the message is the library's text for it (error_string()),
    followed by what was asked when that helps. The class of the exception is
    chosen by the status: NotSupported, NoPermission, NotFound,
    InvalidArgument, or this class itself for any other status.
    """

    def __init__(self, status: int, detail: Optional[str] = None) -> None:
        self.status = status
        self.detail = detail
        text = error_string(status)
        super().__init__(f"{text}: {detail}" if detail else text)

    def __eq__(self, other: object) -> bool:
        # Errors of the same class, status and detail are the same outcome, so
        # that readings compare whole (two fields() dicts, two dataclasses).
        if not isinstance(other, QvnmlError):
            return NotImplemented
        return (type(self), self.status, self.detail) == (type(other), other.status, other.detail)

    def __hash__(self) -> int:
        return hash((type(self), self.status, self.detail))

    def __reduce__(self) -> Tuple[Type[QvnmlError], Tuple[int, Optional[str]]]:
        return (type(self), (self.status, self.detail))

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.status}, {self.detail!r})"


class NotSupported(QvnmlError):
    """This GPU's driver does not provide the value."""


class NoPermission(QvnmlError):
    """The call needs root (an effective user ID of 0)."""


class NotFound(QvnmlError):
    """There is no such GPU."""


class InvalidArgument(QvnmlError):
    """The library refused an argument (for example a GPU whose session ended)."""


#: The exception class of each status that has one of its own.
_CLASS_OF_STATUS: Dict[int, Type[QvnmlError]] = {
    capi.QVNML_ERROR_NOT_SUPPORTED: NotSupported,
    capi.QVNML_ERROR_NO_PERMISSION: NoPermission,
    capi.QVNML_ERROR_NOT_FOUND: NotFound,
    capi.QVNML_ERROR_INVALID_ARGUMENT: InvalidArgument,
}


def error_of(status: int, detail: Optional[str] = None) -> QvnmlError:
    """The exception for a status that is not success."""
    return _CLASS_OF_STATUS.get(status, QvnmlError)(status, detail)


def check(status: int, detail: Optional[str] = None) -> None:
    """Raises the exception of a status other than success."""
    if status != capi.QVNML_SUCCESS:
        raise error_of(status, detail)
