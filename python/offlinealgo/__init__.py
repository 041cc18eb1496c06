"""Call an IOfflineAlgo service from Python, with NumPy arrays.

    import offlinealgo

    with offlinealgo.connect() as algo:          # the registry's .../IOfflineAlgo/default
        print(algo.version())
        gray = algo.grayscale(image)             # HxWx4, HxWx3 or HxW uint8 in, HxW out
        soft = algo.blur(image, radius=4)        # same shape as image
        mean = algo.average([f1, f2, f3])        # frames of one size
        with algo.init("blur") as session:       # a session of its own, for many calls
            session.set_param("radius", 3)
            out = session.process(image)

Images are uint8 arrays: HxW or HxWx1 gray, HxWx3 RGB, HxWx4 RGBA; rows may be padded (any
row step), pixels packed. They travel to the service in memfds sealed against shrinking, which
the service maps: a result is an array over such a buffer, written by the service in place, and
an array from ``empty()`` (or a result) is sent without being copied, as ``out=`` too. Any other
array is copied once into a new buffer (``is_zero_copy(a)`` says which).

Failures raise the classes of ``offlinealgo.errors``, with the command-line client's messages
and exit codes. The registry's socket is ``$BINDER_SERVICE_MANAGER``, else
``$XDG_RUNTIME_DIR/binder/servicemanager``, else ``/tmp/binder-$UID/servicemanager``, as for
every program (``connect(socket=...)`` picks another, before the first connection).
"""

import itertools
import os
from typing import NamedTuple

from . import errors
from ._native import (
    DEFAULT_NAME,
    DESCRIPTOR,
    FORMATS,
    INTERFACE_HASH,
    INTERFACE_VERSION,
    Connection as _Connection,
    empty,
    is_zero_copy,
)
from ._native import VERSION as __version__
from ._native import list_services as _list_services
from ._native import service_name as _service_name
from ._native import socket_path as _socket_path
from ._native import use_socket as _use_socket
from .errors import (
    CallError,
    OfflineAlgoError,
    RegistryUnreachable,
    ServiceDied,
    ServiceError,
    ServiceNotFound,
    Timeout,
    UsageError,
)

__all__ = [
    "connect",
    "list_services",
    "socket_path",
    "empty",
    "is_zero_copy",
    "Client",
    "Session",
    "Version",
    "DEFAULT_NAME",
    "DESCRIPTOR",
    "FORMATS",
    "INTERFACE_HASH",
    "INTERFACE_VERSION",
    "CallError",
    "OfflineAlgoError",
    "RegistryUnreachable",
    "ServiceDied",
    "ServiceError",
    "ServiceNotFound",
    "Timeout",
    "UsageError",
    "errors",
]

# How long closing a session may take after its call was given up on (a timeout or Ctrl-C):
# the service may be the reason, and the caller is already waiting for the error.
_CLOSE_AFTER_FAILURE = 1.0

_session_numbers = itertools.count(1)


def _full_name(name):
    # A bare instance ("default", "camera") names an IOfflineAlgo service, as for the programs.
    if not isinstance(name, str) or not name:
        raise UsageError(f"name is {name!r}; give a registry name or an instance such as 'default'")
    return _service_name(name)


def _int32(key, value):
    if isinstance(value, bool) or not isinstance(value, int) or not -(2**31) <= value < 2**31:
        raise UsageError(f"parameter {key!r} is {value!r}; values are 32-bit integers")
    return value


def socket_path():
    """The registry socket this process uses."""
    return _socket_path()


def list_services(*, prefix=None, timeout=10.0):
    """The IOfflineAlgo services in the registry, as ``(name, pid)`` pairs in name order, like
    ``offlinealgo list``; with ``prefix``, the names that start with it instead (``""``: all)."""
    return _list_services(DESCRIPTOR + "/" if prefix is None else prefix, timeout)


def connect(name=DEFAULT_NAME, *, timeout=60.0, wait=0.0, socket=None):
    """Connects to the IOfflineAlgo service registered as ``name``.

    ``name`` is a registry name, or an instance such as ``"default"`` for
    ``vendor.vaurn.hardware.offlinealgo.IOfflineAlgo/default``. ``wait`` is how many seconds
    to wait for it to appear (0: it must be there), ``timeout`` bounds each call in seconds
    (``None``: no limit), as ``offlinealgo --wait/--timeout`` do. ``socket`` is the registry's
    socket, which a process picks once, before its first connection.

    Raises ServiceNotFound, RegistryUnreachable or Timeout as ``offlinealgo`` exits 3, 6 or 5.
    """
    if socket is not None:
        _use_socket(os.fspath(socket))
    return Client(_Connection.connect(_full_name(name), wait, timeout))


class Version(NamedTuple):
    """What ``offlinealgo version`` prints."""

    descriptor: str
    interface_version: int
    interface_hash: str
    components: dict  # name -> version, in the service's order ("service" and each algorithm)


class Client:
    """A connection to one IOfflineAlgo service (from ``connect``).

    Usable from many threads at once; closed by ``close()`` or at the end of a ``with`` block.
    A client made before ``os.fork()`` cannot be used in the child: connect again there.
    """

    def __init__(self, connection):
        self._connection = connection

    @property
    def name(self):
        """The service's registry name."""
        return self._connection.name

    @property
    def closed(self):
        return self._connection.closed

    def close(self):
        """Drops the connection; later calls raise UsageError. Calls running go on."""
        self._connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<offlinealgo.Client {self.name} {state}>"

    def version(self):
        """The interface's version and hash, and the versions the service lists."""
        version, hash_, components = self._connection.version()
        return Version(DESCRIPTOR, version, hash_, dict(components))

    def query(self, algorithm, feature):
        """Whether ``algorithm`` has ``feature`` (``"param:radius"``, ``"format:gray"``...)."""
        return self._connection.query(algorithm, feature)

    def init(self, algorithm, session=None):
        """Opens a session of ``algorithm`` (named ``session``, else a name of its own)."""
        if session is None:
            session = f"python-{os.getpid()}-{next(_session_numbers)}"
        self._connection.init_alg(algorithm, session)
        return Session(self, algorithm, session)

    def process(self, algorithm, image, *, frames=(), params=None, out=None, format=None):
        """Runs ``algorithm`` once on ``image`` (and ``frames``) in a session of its own, with
        ``params`` set first, as ``offlinealgo process`` does; returns the result.

        The result has ``image``'s size and is in ``format`` (``"rgba"``, ``"rgb"`` or
        ``"gray"``; default: the image's), or is written into ``out`` (and returned).
        """
        session = self.init(algorithm)
        done = False
        try:
            for key, value in (params or {}).items():
                session.set_param(key, value)
            result = session.process(image, frames=frames, out=out, format=format)
            done = True
        finally:
            if done:
                session.close()
            else:
                session._abandon()
        return result

    def grayscale(self, image, *, format="gray", out=None):
        """Each pixel's luma (BT.601: (77 R + 150 G + 29 B + 128) >> 8), as HxW unless
        ``format`` (or ``out``) says otherwise; an RGBA result keeps the alpha."""
        if out is not None:
            format = None
        return self.process("grayscale", image, out=out, format=format)

    def blur(self, image, radius=None, *, format=None, out=None):
        """Box blur: each sample the mean of the (2 radius + 1)-square around it, clipped at
        the edges, rounded half up (radius 0..32; default: the service's, 2)."""
        params = None if radius is None else {"radius": radius}
        return self.process("blur", image, params=params, out=out, format=format)

    def average(self, frames, *, format=None, out=None):
        """The per-sample mean of 2..16 frames of one size, rounded half up."""
        frames = list(frames)
        if not frames:
            raise UsageError("average needs frames")
        return self.process("average", frames[0], frames=frames[1:], out=out, format=format)


class Session:
    """A session of one algorithm on the service (from ``Client.init``): its parameters stay
    set between calls. Closed by ``close()`` or at the end of a ``with`` block; the service
    also drops it when this process ends."""

    def __init__(self, client, algorithm, name):
        self._client = client
        self.algorithm = algorithm
        self.name = name
        self._closed = False

    @property
    def closed(self):
        return self._closed

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        if exc_type is None:
            self.close()
        else:
            self._abandon()
        return False

    def __repr__(self):
        state = "closed" if self._closed else "open"
        return f"<offlinealgo.Session {self.algorithm} {self.name} {state}>"

    def _check(self):
        if self._closed:
            raise UsageError(f"the session {self.name} of {self.algorithm} is closed")

    def set_param(self, key, value):
        """Sets ``key`` to an int (or to a sequence of ints, for services that take them)."""
        self._check()
        values = list(value) if isinstance(value, (list, tuple)) else [value]
        ints = [_int32(key, v) for v in values]
        self._client._connection.set_param(self.algorithm, self.name, key, ints)

    def get_param(self, key):
        """The value of ``key``: an int (a tuple when the service answers several)."""
        self._check()
        ints = self._client._connection.get_param(self.algorithm, self.name, key)
        return ints[0] if len(ints) == 1 else tuple(ints)

    def process(self, image, *, frames=(), out=None, format=None):
        """Runs the algorithm on ``image`` (and ``frames``, for ``average``); see
        ``Client.process``."""
        self._check()
        return self._client._connection.process(
            self.algorithm, self.name, [image, *frames], out, format
        )

    def close(self):
        """Closes the session on the service (once; later calls do nothing)."""
        if self._closed:
            return
        self._closed = True
        self._client._connection.deinit_alg(self.algorithm, self.name)

    def _abandon(self):
        # After a failure: close it if the service answers soon, else leave it to the service,
        # which drops it when this process ends. The failure that got us here is the one to see.
        if self._closed:
            return
        self._closed = True
        try:
            self._client._connection.deinit_alg(
                self.algorithm, self.name, timeout=_CLOSE_AFTER_FAILURE
            )
        except OfflineAlgoError:
            pass
