"""The Python client against the real registry and reference service, each in its own process.

Results are held to the service's algorithms run in process (python_test_oracle), messages and
exit codes to what the command-line client `offlinealgo` prints for the same failure.

Run by CTest (test python_client), which gives the programs' paths in the environment:
OFFLINEALGO_SERVICEMANAGER, OFFLINEALGO_SERVICE, OFFLINEALGO_CLIENT, OFFLINEALGO_ORACLE; and
PYTHONPATH with the built package.
"""

import _thread
import contextlib
import fcntl
import gc
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

import numpy as np

SERVICEMANAGER = os.environ["OFFLINEALGO_SERVICEMANAGER"]
SERVICE = os.environ["OFFLINEALGO_SERVICE"]
CLIENT = os.environ["OFFLINEALGO_CLIENT"]
ORACLE = os.environ["OFFLINEALGO_ORACLE"]

# Under a sanitizer build the interpreter runs with the sanitizer's runtime preloaded (the
# module needs it and the interpreter is not built with it) and without leak checks; the
# programs, which carry their own runtime, get neither.
PROGRAM_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
_suffix = os.environ.get("OFFLINEALGO_INTERPRETER_ASAN_SUFFIX")
if _suffix and PROGRAM_ENV.get("ASAN_OPTIONS", "").endswith(_suffix):
    PROGRAM_ENV["ASAN_OPTIONS"] = PROGRAM_ENV["ASAN_OPTIONS"][: -len(_suffix)]

# Set in setUpModule, before offlinealgo first uses the registry (it reads the path once).
offlinealgo = None
TMP = None
SOCKET = None
SERVICE_PID = None
_instances = itertools.count(1)


def _stop(process):
    """SIGTERM (after SIGCONT, for a stopped one), then SIGKILL if it does not end."""
    if process.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        process.send_signal(signal.SIGCONT)
        process.terminate()
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def stopped(task):
    """Whether the thread at /proc/PID/task/TID is stopped by a signal (state T)."""
    try:
        with open(os.path.join(task, "stat")) as f:
            # pid (comm) state ...: comm may hold spaces and parentheses, the state follows
            # the last ')'.
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except FileNotFoundError:  # the thread ended
        return True


def start_service(name):
    """An offlinealgo-service registered as `name`, stopped when the test (module) ends."""
    return subprocess.Popen([SERVICE, "--name", name], stdin=subprocess.DEVNULL, env=PROGRAM_ENV)


def setUpModule():
    global offlinealgo, TMP, SOCKET, SERVICE_PID
    # Socket paths are short (108 bytes): a fresh private directory under /tmp.
    TMP = tempfile.mkdtemp(prefix="offlinealgo-py-", dir="/tmp")
    unittest.addModuleCleanup(shutil.rmtree, TMP, ignore_errors=True)
    SOCKET = os.path.join(TMP, "servicemanager")
    os.environ["BINDER_SERVICE_MANAGER"] = SOCKET
    PROGRAM_ENV["BINDER_SERVICE_MANAGER"] = SOCKET
    import offlinealgo as module

    offlinealgo = module
    registry = subprocess.Popen([SERVICEMANAGER, "--socket", SOCKET], stdin=subprocess.DEVNULL,
                                env=PROGRAM_ENV)
    unittest.addModuleCleanup(_stop, registry)
    # The service waits for its registry; connecting waits for the service's name.
    service = start_service(offlinealgo.DEFAULT_NAME)
    unittest.addModuleCleanup(_stop, service)
    SERVICE_PID = service.pid
    with offlinealgo.connect(wait=30):
        pass


def image(shape, seed):
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)


def format_of(array):
    channels = 1 if array.ndim == 2 else array.shape[2]
    return {1: "gray", 3: "rgb", 4: "rgba"}[channels]


def oracle(algorithm, frames, out_format, radius=0):
    """What the service's algorithms give for `frames`, computed in process by the oracle."""
    first = frames[0]
    height, width = first.shape[:2]
    with tempfile.TemporaryDirectory(dir=TMP) as d:
        paths = []
        for i, frame in enumerate(frames):
            path = os.path.join(d, f"in{i}")
            with open(path, "wb") as f:
                f.write(np.ascontiguousarray(frame).tobytes())
            paths.append(path)
        out = os.path.join(d, "out")
        subprocess.run(
            [ORACLE, algorithm, str(radius), str(width), str(height),
             str(offlinealgo.FORMATS[format_of(first)]), str(offlinealgo.FORMATS[out_format]),
             out, *paths],
            check=True, env=PROGRAM_ENV)
        data = np.fromfile(out, dtype=np.uint8)
    channels = {"gray": 1, "rgb": 3, "rgba": 4}[out_format]
    return data.reshape((height, width) if channels == 1 else (height, width, channels))


def write_ppm(path, rgb):
    height, width = rgb.shape[:2]
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + np.ascontiguousarray(rgb).tobytes())


def run_cli(*args, env=None):
    """`offlinealgo ARGS`: its exit code and its one stderr line without the program's name."""
    env = dict(PROGRAM_ENV, **(env or {}))
    result = subprocess.run([CLIENT, *args], capture_output=True, text=True, env=env,
                            stdin=subprocess.DEVNULL, timeout=60)
    lines = [line for line in result.stderr.splitlines() if line]
    last = lines[-1] if lines else ""
    prefix = "offlinealgo: "
    return result.returncode, last[len(prefix):] if last.startswith(prefix) else last


class Connected(unittest.TestCase):
    """A client of the shared service for each test."""

    def setUp(self):
        self.client = offlinealgo.connect(timeout=60)
        self.addCleanup(self.client.close)


class ResultsMatchTheAlgorithms(Connected):
    # name, algorithm, shape, radius (blur) or frame count (average), result format (None:
    # what the method gives by default).
    CASES = [
        ("grayscale rgba gives gray", "grayscale", (37, 53, 4), None, None),
        ("grayscale rgba kept rgba", "grayscale", (37, 53, 4), None, "rgba"),
        ("grayscale rgb kept rgb", "grayscale", (20, 31, 3), None, "rgb"),
        ("grayscale gray", "grayscale", (19, 23), None, None),
        ("blur radius 0 is the image", "blur", (16, 24, 4), 0, None),
        ("blur radius 3 rgb", "blur", (41, 29, 3), 3, None),
        ("blur service default radius", "blur", (30, 30, 4), None, None),
        ("blur radius 32 above the image's size", "blur", (20, 17), 32, None),
        ("blur rgba into rgb", "blur", (25, 18, 4), 2, "rgb"),
        ("average 3 rgba", "average", (33, 21, 4), 3, None),
        ("average 16 gray into rgba", "average", (12, 40), 16, "rgba"),
    ]

    def run_case(self, algorithm, frames, arg, fmt):
        kwargs = {} if fmt is None else {"format": fmt}
        if algorithm == "grayscale":
            return self.client.grayscale(frames[0], **kwargs)
        if algorithm == "blur":
            return self.client.blur(frames[0], arg, **kwargs)
        return self.client.average(frames, **kwargs)

    def expected(self, algorithm, frames, arg, fmt):
        default = "gray" if algorithm == "grayscale" else format_of(frames[0])
        radius = 2 if arg is None else arg
        want = oracle(algorithm, frames, fmt or default, radius if algorithm == "blur" else 0)
        if frames[0].ndim == 3 and frames[0].shape[2] == 1 and (fmt or default) == "gray":
            want = want[..., np.newaxis]
        return want

    def test_every_case_matches_the_oracle(self):
        for seed, (name, algorithm, shape, arg, fmt) in enumerate(self.CASES):
            with self.subTest(name):
                count = arg if algorithm == "average" else 1
                frames = [image(shape, 100 * seed + i) for i in range(count)]
                got = self.run_case(algorithm, frames, arg, fmt)
                want = self.expected(algorithm, frames, arg, fmt)
                self.assertEqual(got.shape, want.shape)
                self.assertEqual(got.dtype, np.uint8)
                np.testing.assert_array_equal(got, want)

    def test_input_layouts_give_the_same_result(self):
        # The same picture laid out in every way process() takes: sent as it lies (a buffer of
        # ours, a view of one at its origin with wider rows) or copied first (any other array).
        base = image((30, 44, 4), 7)
        want = oracle("blur", [base], "rgba", 3)
        wide = offlinealgo.empty((30, 64, 4))
        wide[:, :44] = base
        ours = offlinealgo.empty(base.shape)
        ours[...] = base
        strided = np.zeros((60, 88, 4), np.uint8)
        strided[::2, ::2] = base
        layouts = [
            ("plain array", base, False),
            ("our buffer", ours, True),
            ("view of a wider buffer at its origin", wide[:, :44], True),
            ("every other pixel of a bigger array", strided[::2, ::2], False),
            ("column-major", np.asfortranarray(base), False),
            ("read-only", base.copy().view(), False),
            ("a 3-D memoryview", memoryview(base.tobytes()).cast("B", base.shape), False),
        ]
        layouts[5][1].setflags(write=False)
        for name, array, zero_copy in layouts:
            with self.subTest(name):
                self.assertEqual(offlinealgo.is_zero_copy(array), zero_copy)
                np.testing.assert_array_equal(self.client.blur(array, 3), want)

    def test_gray_with_a_channel_axis_keeps_it(self):
        gray = image((15, 22, 1), 3)
        got = self.client.blur(gray, 1)
        self.assertEqual(got.shape, (15, 22, 1))
        np.testing.assert_array_equal(got[..., 0], oracle("blur", [gray[..., 0]], "gray", 1))

    def test_a_session_keeps_its_parameters_between_calls(self):
        picture = image((24, 24, 3), 11)
        with self.client.init("blur") as session:
            self.assertEqual(session.get_param("radius"), 2)
            session.set_param("radius", 5)
            self.assertEqual(session.get_param("radius"), 5)
            first = session.process(picture)
            second = session.process(first)
        self.assertTrue(session.closed)
        once = oracle("blur", [picture], "rgb", 5)
        np.testing.assert_array_equal(first, once)
        np.testing.assert_array_equal(second, oracle("blur", [once], "rgb", 5))


class BuffersAreShared(Connected):
    def test_a_result_lives_in_a_sealed_memfd_and_goes_back_without_a_copy(self):
        picture = image((20, 30, 4), 1)
        result = self.client.blur(picture, 1)
        self.assertTrue(offlinealgo.is_zero_copy(result))
        self.assertTrue(result.flags.writeable)
        buffer = result.base
        seals = fcntl.fcntl(buffer.fd, fcntl.F_GET_SEALS)
        self.assertTrue(seals & fcntl.F_SEAL_SHRINK)
        # The array is the memfd's bytes, as the service wrote them.
        self.assertEqual(os.pread(buffer.fd, result.nbytes, 0), result.tobytes())
        again = self.client.blur(result, 1)
        np.testing.assert_array_equal(again, oracle("blur", [result], "rgba", 1))

    def test_out_of_ours_is_written_in_place(self):
        picture = offlinealgo.empty((18, 26, 3))
        picture[...] = image(picture.shape, 2)
        out = offlinealgo.empty((18, 26))
        got = self.client.grayscale(picture, out=out)
        self.assertIs(got, out)
        np.testing.assert_array_equal(out, oracle("grayscale", [picture], "gray"))

    def test_out_as_the_input_itself(self):
        # Grayscale may work in place: the service copies what it must.
        picture = offlinealgo.empty((16, 16, 4))
        picture[...] = image(picture.shape, 5)
        want = oracle("grayscale", [picture], "rgba")
        self.client.grayscale(picture, out=picture)
        np.testing.assert_array_equal(picture, want)

    def test_out_of_numpy_is_filled_after_the_call(self):
        picture = image((21, 13, 4), 6)
        out = np.full((21, 13, 3), 7, np.uint8)
        got = self.client.blur(picture, 2, out=out)
        self.assertIs(got, out)
        np.testing.assert_array_equal(out, oracle("blur", [picture], "rgb", 2))

    def test_views_off_the_origin_are_copied(self):
        big = offlinealgo.empty((40, 40, 4))
        big[...] = image(big.shape, 9)
        view = big[3:, 5:]
        self.assertFalse(offlinealgo.is_zero_copy(view))
        np.testing.assert_array_equal(self.client.blur(view, 1), oracle("blur", [view], "rgba", 1))


class FailuresSpeakAsTheCommandLine(Connected):
    """Each failure the command line can make too: the same line, the same exit code."""

    def setUp(self):
        super().setUp()
        self.rgb = image((12, 9, 3), 4)
        self.ppm = os.path.join(TMP, f"in-{next(_instances)}.ppm")
        write_ppm(self.ppm, self.rgb)
        small = os.path.join(TMP, f"small-{next(_instances)}.ppm")
        write_ppm(small, self.rgb[:5, :5])
        self.small = small
        self.out = os.path.join(TMP, f"out-{next(_instances)}.ppm")

    def test_service_errors(self):
        cases = [
            ("unknown algorithm", lambda: self.client.process("sharpen", self.rgb),
             ["process", "sharpen", self.ppm, self.out], "InitAlg", 1),
            ("parameter out of range", lambda: self.client.blur(self.rgb, 99),
             ["process", "blur", self.ppm, self.out, "--param", "radius=99"], "SetParam", 10),
            ("unknown parameter",
             lambda: self.client.process("blur", self.rgb, params={"sigma": 1}),
             ["process", "blur", self.ppm, self.out, "--param", "sigma=1"], "SetParam", 9),
            ("one frame for average", lambda: self.client.process("average", self.rgb),
             ["process", "average", self.ppm, self.out], "Process", 7),
            ("frames of two sizes",
             lambda: self.client.average([self.rgb, self.rgb[:5, :5]]),
             ["process", "average", self.ppm, self.out, "--frame", self.small], "Process", 8),
        ]
        for name, call, cli_args, method, code in cases:
            with self.subTest(name):
                with self.assertRaises(offlinealgo.ServiceError) as caught:
                    call()
                e = caught.exception
                self.assertEqual(e.call, method)
                self.assertEqual(e.code, code)
                self.assertEqual(e.name, offlinealgo.errors.SERVICE_ERRORS[code])
                self.assertTrue(e.service_message)
                self.assertEqual(e.exception_code, -8)  # EX_SERVICE_SPECIFIC
                rc, line = run_cli(*cli_args)
                self.assertEqual(rc, e.exit_code)
                # The command line sends RGBA buffers; only "frames of two sizes" names sizes,
                # which are the same in both.
                self.assertEqual(str(e), line)
                self.assertFalse(os.path.exists(self.out))

    def test_no_such_service(self):
        with self.assertRaises(offlinealgo.ServiceNotFound) as caught:
            offlinealgo.connect("no-such-instance")
        e = caught.exception
        self.assertIsInstance(e, LookupError)
        rc, line = run_cli("--service", offlinealgo.DESCRIPTOR + "/no-such-instance", "version")
        self.assertEqual((e.exit_code, str(e)), (rc, line))

    def test_no_such_service_after_waiting(self):
        with self.assertRaises(offlinealgo.Timeout) as caught:
            offlinealgo.connect("no-such-instance", wait=0.2)
        rc, line = run_cli("--service", offlinealgo.DESCRIPTOR + "/no-such-instance",
                           "--wait", "0.2", "version")
        self.assertEqual(caught.exception.exit_code, rc)
        self.assertEqual(str(caught.exception), line)

    def test_no_registry(self):
        # The socket is chosen once per process: a child process of its own, and the command
        # line with the same environment.
        nobody = os.path.join(TMP, "nobody-here")
        env = dict(os.environ, BINDER_SERVICE_MANAGER=nobody)
        child = subprocess.run(
            [sys.executable, "-c",
             "import json, offlinealgo\n"
             "try:\n"
             "    offlinealgo.connect()\n"
             "except offlinealgo.OfflineAlgoError as e:\n"
             "    print(json.dumps([type(e).__name__, e.exit_code, str(e),\n"
             "                      isinstance(e, ConnectionError)]))\n"],
            capture_output=True, text=True, env=env, timeout=60, check=True)
        kind, exit_code, message, connection_error = json.loads(child.stdout)
        self.assertEqual(kind, "RegistryUnreachable")
        self.assertTrue(connection_error)
        rc, line = run_cli("version", env={"BINDER_SERVICE_MANAGER": nobody})
        self.assertEqual((exit_code, message), (rc, line))


class BadArgumentsAreUsageErrors(Connected):
    def test_table(self):
        picture = image((8, 8, 4), 1)
        read_only = offlinealgo.empty((8, 8, 4))
        read_only.setflags(write=False)
        session = self.client.init("blur")
        session.close()
        closed = offlinealgo.connect()
        closed.close()
        cases = [
            ("float samples", lambda: self.client.blur(picture.astype(np.float32)), "float32"),
            ("16-bit samples", lambda: self.client.blur(picture.astype(np.uint16)), "uint16"),
            ("two channels", lambda: self.client.blur(picture[..., :2]), "(8, 8, 2)"),
            ("one dimension", lambda: self.client.blur(picture.reshape(-1)), "(256,)"),
            ("no rows", lambda: self.client.blur(picture[:0]), "(0, 8, 4)"),
            ("unknown format", lambda: self.client.blur(picture, format="cmyk"), "cmyk"),
            ("read-only out", lambda: self.client.blur(picture, out=read_only), "read-only"),
            ("out of another format",
             lambda: self.client.blur(picture, out=np.zeros((8, 8), np.uint8), format="rgb"),
             "gray"),
            ("radius not an integer", lambda: self.client.blur(picture, 1.5), "1.5"),
            ("radius beyond 32 bits", lambda: self.client.blur(picture, 2**40), "32-bit"),
            ("no frames", lambda: self.client.average([]), "frames"),
            ("zero timeout", lambda: offlinealgo.connect(timeout=0), "None for no limit"),
            ("negative wait", lambda: offlinealgo.connect(wait=-1), "seconds"),
            ("empty name", lambda: offlinealgo.connect(""), "name"),
            ("empty shape", lambda: offlinealgo.empty((0, 4)), "1..65535"),
            ("five channels", lambda: offlinealgo.empty((4, 4, 5)), "5"),
            ("closed session", lambda: session.process(picture), "closed"),
            ("closed client", lambda: closed.version(), "closed"),
            ("another socket", lambda: offlinealgo.connect(socket=os.path.join(TMP, "other")),
             SOCKET),
        ]
        for name, call, words in cases:
            with self.subTest(name):
                with self.assertRaises(offlinealgo.UsageError) as caught:
                    call()
                self.assertIsInstance(caught.exception, ValueError)
                self.assertEqual(caught.exception.exit_code, 2)
                self.assertIn(words, str(caught.exception))
        self.assertEqual(offlinealgo.socket_path(), SOCKET)


class ServiceFaults(unittest.TestCase):
    """A service of this test's own, stopped (SIGSTOP) or killed under its client."""

    def setUp(self):
        self.name = f"{offlinealgo.DESCRIPTOR}/python-fault-{next(_instances)}"
        self.service = start_service(self.name)
        self.addCleanup(_stop, self.service)

    def connect(self, timeout):
        client = offlinealgo.connect(self.name, wait=30, timeout=timeout)
        self.addCleanup(client.close)
        return client

    def pause(self):
        # SIGSTOP takes effect as each thread next runs: wait until all of them are stopped.
        self.service.send_signal(signal.SIGSTOP)
        self.addCleanup(self.service.send_signal, signal.SIGCONT)
        tasks = f"/proc/{self.service.pid}/task"
        while not all(stopped(os.path.join(tasks, t)) for t in os.listdir(tasks)):
            os.sched_yield()

    def test_a_hung_service_times_out_and_the_client_goes_on_afterwards(self):
        client = self.connect(timeout=0.5)
        self.assertTrue(client.query("blur", "param:radius"))
        self.pause()
        with self.assertRaises(offlinealgo.Timeout) as caught:
            client.query("blur", "param:radius")
        e = caught.exception
        self.assertIsInstance(e, TimeoutError)
        self.assertEqual(e.exit_code, 5)
        self.assertEqual(str(e), "timed out after 0.5 s in QueryAblity")
        # The call given up on is answered once the service runs again; new calls work.
        self.service.send_signal(signal.SIGCONT)
        self.assertEqual(client.version().interface_version, 1)

    def test_ctrl_c_stops_the_wait(self):
        client = self.connect(timeout=60)
        picture = image((10, 10, 4), 3)
        client.version()
        self.pause()
        for call in (lambda: client.query("blur", "stride"), lambda: client.blur(picture, 1)):
            timer = threading.Timer(0.2, _thread.interrupt_main)
            self.addCleanup(timer.cancel)
            with self.assertRaises(KeyboardInterrupt):
                timer.start()
                call()
            timer.join()

    def test_a_dead_service(self):
        client = self.connect(timeout=60)
        client.version()
        self.service.kill()
        self.service.wait()
        with self.assertRaises(offlinealgo.ServiceDied) as caught:
            client.query("blur", "stride")
        e = caught.exception
        self.assertIsInstance(e, ConnectionError)
        self.assertIsInstance(e, offlinealgo.CallError)
        self.assertEqual(e.exit_code, 4)
        self.assertEqual(str(e), "QueryAblity failed: the service died")


class Registry(unittest.TestCase):
    def test_a_process_picks_its_registry_by_argument(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("BINDER_SERVICE_MANAGER", "XDG_RUNTIME_DIR")}
        child = subprocess.run(
            [sys.executable, "-c",
             "import sys, offlinealgo\n"
             "with offlinealgo.connect(socket=sys.argv[1]) as algo:\n"
             "    print(offlinealgo.socket_path(), algo.version().interface_version)\n",
             SOCKET],
            capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stdout.split(), [SOCKET, "1"])

    def test_list_names_the_service_and_its_process(self):
        services = dict(offlinealgo.list_services())
        self.assertEqual(services.get(offlinealgo.DEFAULT_NAME), SERVICE_PID)
        every = dict(offlinealgo.list_services(prefix=""))
        self.assertLessEqual(services.items(), every.items())

    def test_version_is_what_the_command_line_prints(self):
        with offlinealgo.connect() as client:
            version = client.version()
        self.assertTrue(client.closed)
        out = subprocess.run([CLIENT, "--json", "version"], capture_output=True, text=True,
                             check=True, timeout=60, env=PROGRAM_ENV).stdout
        cli = json.loads(out)
        self.assertEqual(version.descriptor, cli["interface"]["descriptor"])
        self.assertEqual(version.interface_version, cli["interface"]["version"])
        self.assertEqual(version.interface_hash, cli["interface"]["hash"])
        self.assertEqual(list(version.components.items()),
                         [(c["name"], c["version"]) for c in cli["components"]])
        self.assertEqual(version.interface_hash, offlinealgo.INTERFACE_HASH)


class Threads(Connected):
    def test_many_threads_share_one_client(self):
        pictures = [image((32, 48, 4), 50 + i) for i in range(4)]
        wants = [oracle("blur", [p], "rgba", 2) for p in pictures]
        failures = []

        def work(n):
            try:
                for i in range(6):
                    k = (n + i) % len(pictures)
                    np.testing.assert_array_equal(self.client.blur(pictures[k], 2), wants[k])
            except Exception as e:  # reported by the main thread
                failures.append(e)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class Fork(Connected):
    def test_a_forked_child_is_told_to_connect_again(self):
        self.client.version()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            # The child: its copy of the client may not call, and dropping it must not hang.
            code = 1
            try:
                os.close(read)
                try:
                    self.client.version()
                except offlinealgo.UsageError as e:
                    os.write(write, str(e).encode())
                    code = 0
                self.client = None
                gc.collect()
            finally:
                os._exit(code)
        os.close(write)
        with os.fdopen(read, "rb") as f:
            message = f.read().decode()
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertIn("connect again", message)
        self.assertEqual(self.client.version().interface_version, 1)


if __name__ == "__main__":
    unittest.main()
