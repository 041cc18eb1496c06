// What the binder layer needs of the process that owns a proxy's object: the one way from a
// proxy to the runtime below it. The runtime implements it (a session); a proxy knows no
// sessions, sockets or tables.
//
// Threads: any thread may call any method.
#pragma once

#include <android/binder_ibinder.h>
#include <stdint.h>

#include <memory>

#include "parcel/parcel.h"

namespace binder_host {

class ProxyBinder;

class RemotePeer {
 public:
  virtual ~RemotePeer() = default;

  // True once the peer's process is gone (or was never reachable): proxies on it are dead.
  virtual bool dead() const = 0;
  // True as soon as the peer is known to be going (it hung up): calls fail, proxies are no
  // longer alive, though what it sent before may still be taking effect and its death
  // recipients have yet to run (they run once dead() is true).
  virtual bool going() const { return dead(); }

  // A two-way (or one-way) call to object `node` of the peer; consumes `in`. The reply, on
  // STATUS_OK of a two-way call, goes to *out and is the caller's.
  virtual binder_status_t Transact(uint64_t node, transaction_code_t code,
                                   std::unique_ptr<AParcel> in, AParcel** out,
                                   binder_flags_t flags) = 0;

  // The last strong reference of `proxy` went: the references it received go back to the
  // owner. Runs once per proxy, before the proxy unlinks its death recipients.
  virtual void ProxyGone(ProxyBinder* proxy) = 0;
};

}  // namespace binder_host
