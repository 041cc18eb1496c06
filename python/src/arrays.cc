/*
 * Decides whether a NumPy array can go to the service in place, and makes arrays that can.
 * DescribeArray runs first and fills the ArrayImage; when its shared pointer stays null, the
 * caller hands the same record to CopyIntoBuffer. NewBufferArray hangs a memfd buffer under an
 * array as NumPy's base object, and BufferUnder follows that link back, which is how an array made
 * here is later recognised. Problems come back as a Failure value and are raised by the caller.
 */
#include "arrays.h"

#include <string.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace offlinealgo_py {
namespace {

namespace py = pybind11;
using imaging::ImageLayout;
using imaging::PixelFormat;

std::string ShapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    text += (i ? ", " : "") + std::to_string(a.shape(i));
  }
  // Python writes a tuple of one element with a trailing comma: a single side of 5 prints as (5,).
  return text + (a.ndim() == 1 ? ",)" : ")");
}

// The module's buffer at the bottom of the array's chain of bases, if it is one.
const MemfdBuffer* BufferUnder(const py::array& a) {
  py::object base = a;
  // A view's base may be another view, so the walk goes down until it meets something that is not
  // an array. A chain of more than 64 arrays ends with base still an array, which the test below
  // turns into null: the pixels are then copied.
  for (int depth = 0; depth < 64 && py::isinstance<py::array>(base); ++depth) {
    py::object next = py::reinterpret_borrow<py::array>(base).base();
    if (!next || next.is_none()) return nullptr;  // an array that owns its data has no base
    base = next;
  }
  if (!py::isinstance<MemfdBuffer>(base)) return nullptr;
  return base.cast<const MemfdBuffer*>();
}

}  // namespace

Failure DescribeArray(py::handle object, const std::string& what, ArrayImage* image) {
  py::array a;
  if (py::isinstance<py::array>(object)) {
    a = py::reinterpret_borrow<py::array>(object);
  } else {
    try {
      a = py::module_::import("numpy").attr("asarray")(object);
    } catch (py::error_already_set& e) {
      return Failure::Usage(what + " is not an array: " + std::string(e.what()));
    }
  }
  const py::dtype dtype = a.dtype();
  // Both tests are needed: int8 and bool also take one byte a sample but are of other kinds.
  if (dtype.kind() != 'u' || dtype.itemsize() != 1) {
    return Failure::Usage(what + " has samples of type " +
                          py::str(static_cast<const py::handle&>(dtype)).cast<std::string>() +
                          "; images are uint8 (convert with .astype(numpy.uint8) first)");
  }
  // Any other number of dimensions counts as 0 channels, so the switch refuses it together with
  // counts such as 2 or 5.
  const py::ssize_t channels = a.ndim() == 2 ? 1 : a.ndim() == 3 ? a.shape(2) : 0;
  PixelFormat format;
  switch (channels) {
    case 1:
      format = PixelFormat::kY8;
      break;
    case 3:
      format = PixelFormat::kRgb888;
      break;
    case 4:
      format = PixelFormat::kRgba8888;
      break;
    default:
      return Failure::Usage(what + " has shape " + ShapeText(a) +
                            "; an image is HxW or HxWx1 (gray), HxWx3 (rgb) or HxWx4 (rgba)");
  }
  const py::ssize_t height = a.shape(0);
  const py::ssize_t width = a.shape(1);
  // Checked while the sides are still wide integers, before they are narrowed to int32_t below.
  if (width < 1 || height < 1 || width > imaging::kMaxDimension ||
      height > imaging::kMaxDimension) {
    return Failure::Usage(what + " has shape " + ShapeText(a) + "; each side is 1.." +
                          std::to_string(imaging::kMaxDimension) + " pixels");
  }
  image->array = a;
  image->ndim = static_cast<int>(a.ndim());
  image->layout.width = static_cast<int32_t>(width);
  image->layout.height = static_cast<int32_t>(height);
  image->layout.format = format;
  image->layout.stride = 0;
  image->shared = nullptr;

  const py::ssize_t row = a.strides(0);
  const py::ssize_t pixel = a.strides(1);
  const py::ssize_t sample = a.ndim() == 3 ? a.strides(2) : 1;
  const py::ssize_t row_bytes = width * channels;
  // The step along an axis of length 1 is never taken, so its stride does not matter. For rgb 640
  // wide, strides (1920, 3, 1) are packed; a[:, ::2] steps 6 a pixel and a[::-1] has a row step of
  // -1920, so neither is.
  image->packed_pixels =
      (pixel == channels || width == 1) && (sample == 1 || channels == 1) && row >= row_bytes;
  // Not a failure: the array is a valid image that has to be copied, and its stride stays 0.
  if (!image->packed_pixels || row > imaging::kMaxStride) return Failure();
  image->layout.stride = static_cast<int32_t>(row);

  // Sent as it is only from the start of one of our buffers, with every row inside it: the
  // layout the service reads has no offset.
  const MemfdBuffer* buffer = BufferUnder(a);
  // For such an array of rgb, a[:, :100] still starts at the buffer's first byte and is shared
  // with its stride of 1920; a[10:] starts later and is copied.
  if (buffer == nullptr || a.data() != buffer->data()) return Failure();
  if (image->layout.RequiredBytes() > buffer->size()) return Failure();
  image->shared = buffer;
  return Failure();
}

Failure CopyIntoBuffer(const ArrayImage& image, std::unique_ptr<MemfdBuffer>* copy) {
  py::array source = image.array;
  if (!image.packed_pixels) {
    // NumPy gathers the samples into packed rows here, so the loop below can copy whole rows in
    // either case.
    source = py::module_::import("numpy").attr("ascontiguousarray")(image.array);
  }
  ImageLayout layout =
      imaging::PackedLayout(image.layout.width, image.layout.height, image.layout.format);
  std::string why;
  std::unique_ptr<MemfdBuffer> buffer = MemfdBuffer::Create(layout, &why);
  if (buffer == nullptr) return Failure::Local(why);
  const auto* from = static_cast<const uint8_t*>(source.data());
  const size_t from_stride = static_cast<size_t>(source.strides(0));
  const size_t row_bytes = static_cast<size_t>(layout.stride);
  {
    // The array is held (so it cannot be resized); the bytes may be read without the lock.
    py::gil_scoped_release unlocked;
    // Row by row, because the source may have gaps between its rows while the buffer has none.
    for (int32_t y = 0; y < layout.height; ++y) {
      memcpy(buffer->data() + static_cast<size_t>(y) * row_bytes,
             from + static_cast<size_t>(y) * from_stride, row_bytes);
    }
  }
  *copy = std::move(buffer);
  return Failure();
}

int OutputNdim(PixelFormat format, PixelFormat input_format, int input_ndim) {
  if (format != PixelFormat::kY8) return 3;
  return input_format == PixelFormat::kY8 ? input_ndim : 2;
}

py::array NewBufferArray(int32_t width, int32_t height, PixelFormat format, int ndim,
                         Failure* failure) {
  ImageLayout layout = imaging::PackedLayout(width, height, format);
  std::string why;
  std::unique_ptr<MemfdBuffer> buffer = MemfdBuffer::Create(layout, &why);
  if (buffer == nullptr) {
    *failure = Failure::Local(why);
    // The caller must look at *failure; the array returned here says nothing about the reason.
    return py::array();
  }
  const py::ssize_t channels = imaging::BytesPerPixel(format);
  // NumPy puts the height first: rgb 640 wide and 480 high gives shape (480, 640, 3) and strides
  // (1920, 3, 1).
  std::vector<py::ssize_t> shape = {height, width};
  std::vector<py::ssize_t> strides = {layout.stride, channels};
  if (ndim == 3) {
    shape.push_back(channels);
    strides.push_back(1);
  }
  // Taken before the move below leaves buffer empty.
  uint8_t* data = buffer->data();
  // The buffer object becomes the array's base: the mapping lives as long as any view of it.
  py::object owner = py::cast(std::move(buffer));
  // Given a base, pybind11 wraps data where it lies; without one it would copy the pixels.
  return py::array(py::dtype::of<uint8_t>(), shape, strides, data, owner);
}

}  // namespace offlinealgo_py
