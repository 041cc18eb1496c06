// offlinealgo._native: the Python module's native half. It holds the connection (AlgoClient),
// the memfd buffers under the arrays it hands out, and the glue: seconds to durations, arrays to
// frames, failures to the exceptions of offlinealgo.errors. The Pythonic surface (Client,
// Session, the algorithms by name) is offlinealgo/__init__.py.
//
// Every call into the service runs with the interpreter's lock released; while waiting for one
// the calling thread takes the lock back about ten times a second to let the interpreter handle
// signals, so Ctrl-C stops the wait (the call itself goes on in the service, see CallRunner).
#include <Python.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <binder_host/binder_host.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "algo_client.h"
#include "arrays.h"
#include "libcli/registry.h"
#include "libcli/report.h"
#include "libcli/version.h"
#include "memfd_buffer.h"
#include "service/service_errors.h"

namespace offlinealgo_py {
namespace {

namespace py = pybind11;
using imaging::PixelFormat;
using std::chrono::milliseconds;

// The exception a failure stands for, from offlinealgo.errors, with its attributes; raised.
[[noreturn]] void Raise(const Failure& f) {
  // Handled first because the exception to raise already exists in the interpreter, and building
  // another one would lose it.
  if (f.kind == Failure::kInterrupted) {
    // The interpreter's own exception (KeyboardInterrupt, or what a handler raised) is set.
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    // error_already_set takes over the exception pending in the interpreter, so each path here
    // sets one before it throws.
    throw py::error_already_set();
  }
  if (f.kind == Failure::kLocal) {
    // A buffer that could not be made is a plain OSError with the message alone, as no call was
    // involved.
    PyErr_SetString(PyExc_OSError, f.message.c_str());
    throw py::error_already_set();
  }
  const char* name = "OfflineAlgoError";
  switch (f.kind) {
    case Failure::kCall:
      // The service's own error code decides first. Without one, a failure that names its call is
      // a CallError, and one with no call keeps the general name.
      name = f.exception_code == EX_SERVICE_SPECIFIC ? "ServiceError"
             : f.call.empty()                        ? "OfflineAlgoError"
                                                     : "CallError";
      break;
    case Failure::kUsage:
      name = "UsageError";
      break;
    case Failure::kNotFound:
      name = "ServiceNotFound";
      break;
    case Failure::kDied:
      name = "ServiceDied";
      break;
    case Failure::kTimeout:
      name = "Timeout";
      break;
    case Failure::kNoRegistry:
      name = "RegistryUnreachable";
      break;
    default:
      break;
  }
  py::object cls = py::module_::import("offlinealgo.errors").attr(name);
  py::dict attrs;
  // The attributes go in only when a call is named, so a usage error gets just its message. The
  // classes in offlinealgo.errors must accept these names as keyword arguments.
  if (!f.call.empty()) {
    attrs["call"] = f.call;
    attrs["exception_code"] = f.exception_code;
    attrs["status"] = f.status;
    if (f.exception_code == EX_SERVICE_SPECIFIC) {
      attrs["code"] = f.service_error;
      attrs["service_message"] = f.service_message;
    }
  }
  py::object error = cls(f.message, **attrs);
  // The finished object is set, not just the class and a text, so that the attributes reach the
  // caller.
  PyErr_SetObject(cls.ptr(), error.ptr());
  throw py::error_already_set();
}

// Needs the interpreter's lock, since Raise builds Python objects. That is why callers keep the
// Failure outside the block that releases the lock and check it after the block.
void Check(const Failure& f) {
  if (!f.ok()) Raise(f);
}

// Seconds from Python: None is "no limit" (zero). `what` names the argument in the error.
milliseconds Duration(const std::optional<double>& seconds, const char* what, bool zero_ok) {
  if (!seconds) return milliseconds(0);
  // 2.5 becomes 2500 ms; 0.0001 would round to 0 ms and is raised to 1.
  const double s = *seconds;
  // Where zero is not allowed it is refused, because further down it would mean no limit. The
  // upper bound of 1e7 seconds gives 1e10 ms, which fits easily in the 64-bit count.
  if (!std::isfinite(s) || s < 0 || (!zero_ok && s == 0) || s > 1e7) {
    Raise(Failure::Usage(std::string(what) + " is " + py::repr(py::float_(s)).cast<std::string>() +
                         (zero_ok ? "; give a number of seconds from 0"
                                  : "; give a number of seconds above 0, or None for no limit")));
  }
  // Reached only where zero is allowed; it must skip the minimum of 1 ms below to stay zero.
  if (s == 0) return milliseconds(0);
  // A positive time never rounds down to "no limit".
  return milliseconds(std::max<int64_t>(1, static_cast<int64_t>(std::llround(s * 1000.0))));
}

// Asked by a waiting call: runs the interpreter's signal handlers; true when one raised.
bool SignalPending() {
  // The runner asks on the thread that started the call, which let go of the lock before waiting.
  py::gil_scoped_acquire locked;
  // Python runs signal handlers on its main thread only, so on other threads this stays 0 and the
  // wait goes on. An exception raised by a handler stays pending on this thread until Raise picks
  // it up.
  return PyErr_CheckSignals() != 0;
}

PixelFormat FormatNamed(const std::string& name) {
  PixelFormat format;
  if (!imaging::ParseFormatName(name, &format)) {
    // Raise does not return, so an unknown name never gets as far as the return below.
    Raise(Failure::Usage("format is '" + name + "'; give rgba, rgb or gray"));
  }
  return format;
}

// One Process call: frames sent as they are where they lie in our buffers, copied once into
// new ones otherwise; the result in a new buffer (returned as an array over it), in `out`'s own
// buffer, or copied into `out` afterwards.
py::array Process(AlgoClient& client, const std::string& algorithm, const std::string& session,
                  const py::sequence& inputs, const py::object& out,
                  const std::optional<std::string>& format_name) {
  std::vector<ArrayImage> frames(inputs.size());
  // refs holds bare pointers to descriptors, so their owners must outlive the call: frames holds
  // the arrays over shared buffers, copies holds the new ones. Growing copies moves the
  // unique_ptrs but not the buffers, so pointers taken earlier stay good.
  std::vector<std::unique_ptr<MemfdBuffer>> copies;
  std::vector<FrameRef> refs;
  // The code below takes frames[0] for the default size and format of the result.
  if (frames.empty()) Raise(Failure::Usage("process needs an image"));
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::string what = i == 0 ? "the image" : "frame " + std::to_string(i);
    Check(DescribeArray(inputs[i], what, &frames[i]));
    if (frames[i].shared != nullptr) {
      // The layout carries the array's own stride, so a crop of the left columns goes without a
      // copy.
      refs.push_back({&frames[i].shared->fd(), frames[i].layout});
      continue;
    }
    std::unique_ptr<MemfdBuffer> copy;
    Check(CopyIntoBuffer(frames[i], &copy));
    // The copy has packed rows, so the array's own layout would be wrong for it: an rgb crop 100
    // wide may step 1920 bytes a row in the array, but 300 in the copy.
    refs.push_back(
        {&copy->fd(), imaging::PackedLayout(frames[i].layout.width, frames[i].layout.height,
                                            frames[i].layout.format)});
    copies.push_back(std::move(copy));
  }
  const ArrayImage& first = frames[0];

  py::array result;
  ArrayImage target;
  bool copy_back = false;
  if (out.is_none()) {
    // Without a format the result keeps the first frame's; its size is the first frame's in either
    // case.
    const PixelFormat format = format_name ? FormatNamed(*format_name) : first.layout.format;
    Failure f;
    result = NewBufferArray(first.layout.width, first.layout.height, format,
                            OutputNdim(format, first.layout.format, first.ndim), &f);
    Check(f);
    // The new array is described like any other, which fills target.shared and target.layout for
    // the call.
    Check(DescribeArray(result, "the result", &target));
  } else {
    Check(DescribeArray(out, "out", &target));
    // Asked here because NumPy's read-only flag does not bind a service that writes through its
    // own mapping.
    if (!target.array.writeable()) Raise(Failure::Usage("out is read-only"));
    // With out given, a format only has to agree with it; nothing is converted.
    if (format_name && FormatNamed(*format_name) != target.layout.format) {
      Raise(Failure::Usage("out holds " + std::string(imaging::FormatName(target.layout.format)) +
                           " pixels, not " + *format_name));
    }
    // Must come before target is filled again below, since the caller gets back out's array and
    // not the scratch one.
    result = target.array;
    if (target.shared == nullptr) {
      // Not one of ours: the service writes a buffer of ours, copied into out afterwards.
      Failure f;
      py::array scratch = NewBufferArray(target.layout.width, target.layout.height,
                                         target.layout.format, target.ndim, &f);
      Check(f);
      // From here target describes the scratch array and holds it, so its buffer outlives this
      // block.
      Check(DescribeArray(scratch, "the result", &target));
      copy_back = true;
    }
  }

  // The descriptor belongs to the buffer under target.array, which stays held until the function
  // returns.
  const FrameRef output{&target.shared->fd(), target.layout};
  Failure f;
  {
    // Nothing inside this block may touch a Python object; the arguments are C++ values made ready
    // above.
    py::gil_scoped_release unlocked;
    f = client.Process(algorithm, session, refs, output, SignalPending);
  }
  // Comes before the copy, so a failed call leaves an out that is not one of our buffers as it
  // was.
  Check(f);
  // Assigning through the ellipsis writes into out's existing elements, whatever its strides. The
  // shapes agree because the scratch array was made with out's sides, format and number of
  // dimensions.
  if (copy_back) result[py::ellipsis()] = target.array;
  return result;
}

}  // namespace
}  // namespace offlinealgo_py

// The bindings that call the service share one pattern: arguments are converted under the
// interpreter's lock, an inner block releases it for the call, and Check runs after that block has
// taken it back. Results are written to C++ locals and become Python objects only once Check has
// passed.
PYBIND11_MODULE(_native, m) {
  using namespace offlinealgo_py;  // NOLINT(google-build-using-namespace): the module's own code
  namespace py = pybind11;
  namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
  using imaging::PixelFormat;
  using std::chrono::milliseconds;
  m.doc() = "The native half of offlinealgo: connections, calls and memfd-backed arrays.";

  m.attr("VERSION") = binder_cli::kProjectVersion;
  m.attr("DESCRIPTOR") = oa::IOfflineAlgo::descriptor;
  m.attr("DEFAULT_NAME") = std::string(oa::IOfflineAlgo::descriptor) + "/default";
  m.attr("INTERFACE_VERSION") = binder_cli::kInterfaceVersion;
  m.attr("INTERFACE_HASH") = binder_cli::kInterfaceHash;
  py::dict formats;
  for (PixelFormat f : {PixelFormat::kRgba8888, PixelFormat::kRgb888, PixelFormat::kY8}) {
    formats[imaging::FormatName(f)] = static_cast<int32_t>(f);
  }
  m.attr("FORMATS") = formats;
  // The reference service's service-specific codes by name, as the command line names them.
  py::dict service_errors;
  // The names are found by asking for each code from 1 to 255 and dropping those answered with
  // "unknown".
  for (int32_t code = 1; code < 256; ++code) {
    const std::string name = algo_service::ServiceErrorName(code);
    if (name != "unknown") service_errors[py::int_(code)] = name;
  }
  m.attr("SERVICE_ERRORS") = service_errors;

  // There is no constructor for Python: a Buffer is met there as the base of an array. The class
  // must be registered for NewBufferArray to cast a buffer to an object and for BufferUnder to
  // recognise it.
  py::class_<MemfdBuffer>(m, "Buffer",
                          "A sealed memfd mapped into this process: the memory under an array "
                          "from empty() or a result.")
      .def_property_readonly(
          "fd", [](const MemfdBuffer& b) { return b.fd().get(); },
          "The memfd's descriptor, owned by the buffer: do not close it (os.dup it to keep one).")
      .def_property_readonly("nbytes", &MemfdBuffer::size);

  m.def(
      "empty",
      [](const std::vector<py::ssize_t>& shape) {
        if (shape.size() < 2 || shape.size() > 3) {
          Raise(Failure::Usage("an image is (height, width) or (height, width, channels)"));
        }
        const py::ssize_t channels = shape.size() == 2 ? 1 : shape[2];
        // A channel count that is not supported falls to gray for a moment and is refused just
        // below, before format is used.
        PixelFormat format = channels == 4   ? PixelFormat::kRgba8888
                             : channels == 3 ? PixelFormat::kRgb888
                                             : PixelFormat::kY8;
        if (channels != 1 && channels != 3 && channels != 4) {
          Raise(Failure::Usage("channels are 1 (gray), 3 (rgb) or 4 (rgba), not " +
                               std::to_string(channels)));
        }
        // Checked before the casts below: a side of 4294967297 would otherwise narrow to 1.
        for (size_t i = 0; i < 2; ++i) {
          if (shape[i] < 1 || shape[i] > imaging::kMaxDimension) {
            Raise(Failure::Usage("each side is 1.." + std::to_string(imaging::kMaxDimension) +
                                 " pixels, not " + std::to_string(shape[i])));
          }
        }
        Failure f;
        // The shape has the height first, while NewBufferArray takes the width first. The length
        // of the shape is passed on, so (480, 640, 1) keeps its third dimension.
        py::array a = NewBufferArray(static_cast<int32_t>(shape[1]), static_cast<int32_t>(shape[0]),
                                     format, static_cast<int>(shape.size()), &f);
        Check(f);
        return a;
      },
      py::arg("shape"));

  m.def(
      "is_zero_copy",
      [](py::handle array) {
        ArrayImage image;
        // Something that is no image at all gives False here, not an exception. For an image, this
        // is the same test Process uses to decide whether to copy.
        return DescribeArray(array, "the array", &image).ok() && image.shared != nullptr;
      },
      py::arg("array"));

  m.def("socket_path", [] { return std::string(ABinderHost_serviceManagerSocketPath()); });
  m.def(
      "service_name",
      [](const std::string& name) {
        return binder_cli::ServiceName(oa::IOfflineAlgo::descriptor, name);
      },
      py::arg("name"));
  m.def(
      "use_socket",
      [](const std::string& path) {
        if (path.empty()) Raise(Failure::Usage("socket is empty; give the registry's path"));
        const char* before = getenv("BINDER_SERVICE_MANAGER");
        // Copied at once, because changing the environment may invalidate the pointer getenv gave.
        const std::string old = before != nullptr ? before : "";
        // Tells an unset variable from an empty one, so that the failure path can put back exactly
        // what was there.
        const bool had = before != nullptr;
        binder_cli::UseRegistrySocket(path);
        // The runtime reads the location once, at the first use of the registry.
        const std::string used = ABinderHost_serviceManagerSocketPath();
        // The runtime had settled on another path earlier. The variable is put back so that the
        // environment does not name a registry this process is not using. Asking again for the
        // path already in use passes.
        if (used != path) {
          if (had) {
            setenv("BINDER_SERVICE_MANAGER", old.c_str(), 1);
          } else {
            unsetenv("BINDER_SERVICE_MANAGER");
          }
          Raise(Failure::Usage("this process already uses the registry at " + used +
                               "; the socket is chosen once, before the first connection"));
        }
      },
      py::arg("path"));

  m.def(
      "list_services",
      [](const std::string& prefix, std::optional<double> timeout) {
        std::vector<std::pair<std::string, int32_t>> services;
        // None means no limit; 0 is refused.
        const milliseconds bound = Duration(timeout, "timeout", false);
        Failure f;
        {
          py::gil_scoped_release unlocked;
          f = ListServices(prefix, bound, SignalPending, &services);
        }
        Check(f);
        return services;
      },
      py::arg("prefix"), py::arg("timeout"));

  // Python gets a Connection from connect only, as no constructor is bound. Since calls run
  // without the interpreter's lock, several Python threads can be inside one Connection at once.
  py::class_<AlgoClient>(m, "Connection")
      .def_static(
          "connect",
          [](const std::string& name, double wait, std::optional<double> timeout) {
            // A wait of 0 is allowed and looks once, while a timeout of 0 is refused and None
            // lifts the limit.
            const milliseconds wait_ms = Duration(wait, "wait", true);
            const milliseconds timeout_ms = Duration(timeout, "timeout", false);
            std::unique_ptr<AlgoClient> client;
            Failure f;
            {
              py::gil_scoped_release unlocked;
              f = AlgoClient::Connect(name, wait_ms, timeout_ms, SignalPending, &client);
            }
            Check(f);
            // Ownership passes to the Python object, which destroys the client when it is itself
            // destroyed.
            return client;
          },
          py::arg("name"), py::arg("wait"), py::arg("timeout"))
      .def_property_readonly("name", &AlgoClient::name)
      .def_property_readonly("closed", &AlgoClient::closed)
      .def("close", &AlgoClient::Close, py::call_guard<py::gil_scoped_release>())
      .def("version",
           [](AlgoClient& c) {
             VersionInfo info;
             Failure f;
             {
               py::gil_scoped_release unlocked;
               f = c.Version(SignalPending, &info);
             }
             Check(f);
             // The components arrive in Python as a list of (name, version) tuples.
             return py::make_tuple(info.interface_version, info.interface_hash, info.components);
           })
      .def(
          "query",
          [](AlgoClient& c, const std::string& algorithm, const std::string& feature) {
            bool yes = false;
            Failure f;
            {
              py::gil_scoped_release unlocked;
              f = c.Query(algorithm, feature, SignalPending, &yes);
            }
            Check(f);
            return yes;
          },
          py::arg("algorithm"), py::arg("feature"))
      .def(
          "init_alg",
          [](AlgoClient& c, const std::string& algorithm, const std::string& session) {
            Failure f;
            {
              py::gil_scoped_release unlocked;
              f = c.InitAlg(algorithm, session, SignalPending);
            }
            Check(f);
          },
          py::arg("algorithm"), py::arg("session"))
      .def(
          "deinit_alg",
          [](AlgoClient& c, const std::string& algorithm, const std::string& session,
             std::optional<double> timeout) {
            // None means the connection's own timeout here, not "no limit" as it does in connect;
            // if the connection has no limit, neither has this call.
            const milliseconds bound = timeout ? Duration(timeout, "timeout", false) : c.timeout();
            Failure f;
            {
              py::gil_scoped_release unlocked;
              f = c.DeInitAlg(algorithm, session, bound, SignalPending);
            }
            Check(f);
          },
          py::arg("algorithm"), py::arg("session"), py::arg("timeout") = py::none())
      .def(
          "set_param",
          [](AlgoClient& c, const std::string& algorithm, const std::string& session,
             const std::string& key, const std::vector<int32_t>& ints) {
            // pybind11 has already converted the list, so a value outside the int32 range is a
            // TypeError before any call is made.
            Failure f;
            {
              py::gil_scoped_release unlocked;
              f = c.SetParam(algorithm, session, key, ints, SignalPending);
            }
            Check(f);
          },
          py::arg("algorithm"), py::arg("session"), py::arg("key"), py::arg("ints"))
      .def(
          "get_param",
          [](AlgoClient& c, const std::string& algorithm, const std::string& session,
             const std::string& key) {
            std::vector<int32_t> ints;
            Failure f;
            {
              py::gil_scoped_release unlocked;
              f = c.GetParam(algorithm, session, key, SignalPending, &ints);
            }
            Check(f);
            // Python gets a new list, so changing it does not change the parameter in the service.
            return ints;
          },
          py::arg("algorithm"), py::arg("session"), py::arg("key"))
      .def("process", &Process, py::arg("algorithm"), py::arg("session"), py::arg("frames"),
           py::arg("out"), py::arg("format"));
}
