// Stability marking of binders created by an interface library.
#pragma once

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marks a local binder as a stable vendor interface (recorded; travels with the binder).
void AIBinder_markVintfStability(AIBinder* binder);

#ifdef __cplusplus
}  // extern "C"
#endif
