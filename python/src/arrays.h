// NumPy arrays as images: the pixel format a shape stands for (HxW or HxWx1 gray, HxWx3 RGB,
// HxWx4 RGBA, one byte a sample), whether an array starts at the start of one of the module's
// memfd buffers with rows the service can walk (then it is sent as it is), and the one copy
// into a fresh buffer for an array that does not.
//
// Threads: the interpreter's lock held, except inside CopyIntoBuffer's copy.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "algo_client.h"
#include "imaging/image.h"
#include "memfd_buffer.h"

namespace offlinealgo_py {

struct ArrayImage {
  pybind11::array array;  // holds the pixels (and the buffer under them) for as long as needed
  imaging::ImageLayout layout;  // stride: the array's own row step
  int ndim = 0;
  // The module's buffer the array lies at the start of, rows within it: sent without a copy.
  // Owned by the array's base chain, which `array` holds.
  const MemfdBuffer* shared = nullptr;
  // Rows of `layout.width` packed pixels each (a copy is one memcpy a row); else the copy goes
  // through NumPy first.
  bool packed_pixels = false;
};

// Reads what `object` (an array, or anything numpy.asarray takes) holds: one byte a sample and
// a shape above, else a usage failure naming `what` and what it got.
Failure DescribeArray(pybind11::handle object, const std::string& what, ArrayImage* image);

// A new buffer of `layout` (packed rows) holding image's pixels, for a service to read.
Failure CopyIntoBuffer(const ArrayImage& image, std::unique_ptr<MemfdBuffer>* copy);

// A new array over a new buffer: shape HxW (ndim 2) or HxWxC, rows packed. Null (and *failure
// set) when the buffer cannot be made.
pybind11::array NewBufferArray(int32_t width, int32_t height, imaging::PixelFormat format, int ndim,
                               Failure* failure);

// The array's shape for `format` when made from an input of `input_ndim` dimensions in
// `input_format`: gray keeps the input's 2 or 3 dimensions when both are gray, else HxW.
int OutputNdim(imaging::PixelFormat format, imaging::PixelFormat input_format, int input_ndim);

}  // namespace offlinealgo_py
