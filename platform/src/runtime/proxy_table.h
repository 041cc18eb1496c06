// One proxy per remote object per process: (owner's token, node) -> the proxy, with the number
// of references the owner counted for us and we have not given back. Each time the owner
// sends us the object it counts one more; the proxy's death gives them all back at once.
//
// Owned by the process state. `mu_` (a leaf, see lock_order.h) guards the table; any thread.
// The table holds no reference on a proxy: a proxy leaves it when its last strong reference
// goes, and a lookup only promotes a proxy whose count is still above zero.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strong_binder.h"
#include "runtime/session_services.h"
#include "transport/wire_format.h"

namespace binder_host {

class ProxyBinder;
class Session;

class ProxyTable final : public ProxyDirectory {
 public:
  // The proxy for `node` of `session`'s peer, made if needed: a strong reference for the
  // caller. `counted` is false for a peer's context object, which nobody counts for us. On a
  // dead session (an owner that could not be reached or told) or one whose peer hung up, the
  // proxy we hold already, if any, is given, live or not, and nothing is counted.
  StrongBinder Receive(const std::shared_ptr<Session>& session, uint64_t node,
                       const std::string& descriptor, bool counted) override EXCLUDES(mu_);
  // `proxy` of `owner` lost its last strong reference: it leaves the table. Returns the
  // references it held, which the caller gives back.
  uint32_t Forget(const ProcessToken& owner, ProxyBinder* proxy) override EXCLUDES(mu_);
  // The live proxies on `session` (a strong reference each), to tell them their owner died.
  std::vector<StrongBinder> ProxiesOf(const Session* session) override EXCLUDES(mu_);

 private:
  struct Entry {
    ProxyBinder* proxy;  // no reference: see above
    uint32_t refs;
  };
  Mutex mu_;
  std::map<std::pair<ProcessToken, uint64_t>, Entry> proxies_ GUARDED_BY(mu_);
  // Proxies replaced in the table while on their way out, with the references they still
  // give back when their OnLastStrongRef gets to it.
  std::map<ProxyBinder*, uint32_t> departing_ GUARDED_BY(mu_);
};

}  // namespace binder_host
