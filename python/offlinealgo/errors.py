"""What offlinealgo raises: one class per exit code of the command-line client.

The messages are the lines ``offlinealgo`` prints after ``offlinealgo:``, and ``exit_code`` is
the code it exits with for the same failure, so a script can hand it on (``sys.exit(e.exit_code)``)
and a person can look it up in ``man offlinealgo``::

    OfflineAlgoError                       exit_code
    ├── CallError                          1  the call failed (or did not reach the service)
    │   ├── ServiceError                   1  the service refused it: .code, .name, .service_message
    │   └── ServiceDied (ConnectionError)  4  the service's process died during the call
    ├── UsageError (ValueError)            2  a bad argument, or a closed client
    ├── ServiceNotFound (LookupError)      3  no service of that name in the registry
    ├── Timeout (TimeoutError)             5  no answer in time (the call goes on in the service)
    └── RegistryUnreachable (ConnectionError)
                                           6  the registry does not answer, or is not trusted

A buffer that cannot be made here (memfd_create, mmap) raises OSError.
"""

from ._native import SERVICE_ERRORS  # code -> name, from service/service_errors.h


class OfflineAlgoError(Exception):
    """Any failure of a call to a service or of the way to it.

    ``str(error)`` is the one line ``offlinealgo`` prints; ``exit_code`` its exit code.
    """

    exit_code = 1

    def __init__(self, message, **attributes):
        super().__init__(message)
        self.message = message
        for key, value in attributes.items():
            setattr(self, key, value)

    def __str__(self):
        return self.message


class CallError(OfflineAlgoError):
    """A call failed.

    ``call`` is the method (``"Process"``), ``exception_code`` and ``status`` the binder
    status it came back with (``status`` is the transport's code, e.g. -32 for a dead object).
    """

    call = None
    exception_code = 0
    status = 0


class ServiceError(CallError):
    """The service refused the call with a service-specific error.

    ``code`` is its number (for the reference service one of SERVICE_ERRORS), ``name`` the
    short name (``"bad-param-value"``) and ``service_message`` what the service said.
    """

    code = 0
    service_message = ""

    @property
    def name(self):
        return SERVICE_ERRORS.get(self.code, "unknown")


class ServiceDied(CallError, ConnectionError):
    """The service's process died during the call; connect again once it is back."""

    exit_code = 4


class UsageError(OfflineAlgoError, ValueError):
    """A bad argument (a shape, a type, a name), or a call on a closed client."""

    exit_code = 2


class ServiceNotFound(OfflineAlgoError, LookupError):
    """The registry has no service of that name."""

    exit_code = 3


class Timeout(OfflineAlgoError, TimeoutError):
    """No answer in time. The call goes on in the service until it answers or dies."""

    exit_code = 5


class RegistryUnreachable(OfflineAlgoError, ConnectionError):
    """The registry does not answer, is too busy, or may not be trusted (see the message)."""

    exit_code = 6


__all__ = [
    "OfflineAlgoError",
    "CallError",
    "ServiceError",
    "ServiceDied",
    "UsageError",
    "ServiceNotFound",
    "Timeout",
    "RegistryUnreachable",
    "SERVICE_ERRORS",
]
