// Marks a function as part of the library's exported C API (the library hides the rest).
#pragma once

#define BH_EXPORT __attribute__((visibility("default")))
