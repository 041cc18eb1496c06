// What the runtime tests share: the echo service written on the raw C API (echo_service.h),
// the calls the tests make on it (echo_calls.h), and a child process serving it on a
// socketpair with the test (echo_child.h).
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include "echo_calls.h"
#include "echo_child.h"
#include "echo_service.h"
#include "support/child_process.h"
#include "support/proc_self.h"
#include "support/wait_until.h"
