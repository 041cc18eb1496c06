// Marks a function as part of the library's public ABI. The library is built with hidden
// visibility, so anything without this stays internal whatever the version script says.
#pragma once

#define BH_EXPORT __attribute__((visibility("default")))
