#include "runtime/proxy_table.h"

#include "binder/proxy_binder.h"
#include "runtime/session.h"

namespace binder_host {

StrongBinder ProxyTable::Receive(const std::shared_ptr<Session>& session, uint64_t node,
                                 const std::string& descriptor, bool counted) {
  StrongBinder replaced;  // a reference taken on a proxy we replace goes after the lock
  MutexLock lock(mu_);
  auto key = std::make_pair(session->peer_token(), node);
  auto it = proxies_.find(key);
  const RemotePeer* peer = session.get();
  if (it != proxies_.end() && it->second.proxy->TryIncStrong()) {
    ProxyBinder* proxy = it->second.proxy;
    if (proxy->peer().get() == peer) {
      if (counted) ++it->second.refs;
      return StrongBinder::Adopt(proxy);
    }
    // An object that arrives dead (its owner could not be told, or the sender lied about who
    // owns it) while we hold it is the very one we hold: the same AIBinder*, live or not, and
    // nothing was counted for this arrival. So is one that arrives on a session whose peer hung
    // up: it is as good as dead, and what the owner counted for it goes with that session.
    if (session->going()) return StrongBinder::Adopt(proxy);
    replaced = StrongBinder::Adopt(proxy);
  }
  // A proxy on its way out (count already zero), or one whose owner's session ended, gives
  // back its own references; this one starts afresh.
  if (it != proxies_.end() && it->second.refs > 0) {
    departing_[it->second.proxy] += it->second.refs;
  }
  auto* proxy = new ProxyBinder(session, node, descriptor);
  proxies_[key] = Entry{proxy, counted && !session->dead() ? 1u : 0u};
  return StrongBinder::Adopt(proxy);
}

uint32_t ProxyTable::Forget(const ProcessToken& owner, ProxyBinder* proxy) {
  MutexLock lock(mu_);
  auto it = proxies_.find(std::make_pair(owner, proxy->node()));
  // Comparing pointers keeps a late Forget from erasing its successor's entry.
  if (it == proxies_.end() || it->second.proxy != proxy) {
    auto departing = departing_.find(proxy);
    if (departing == departing_.end()) return 0;
    uint32_t refs = departing->second;
    departing_.erase(departing);
    return refs;
  }
  uint32_t refs = it->second.refs;
  proxies_.erase(it);
  return refs;
}

std::vector<StrongBinder> ProxyTable::ProxiesOf(const Session* session) {
  std::vector<StrongBinder> live;
  MutexLock lock(mu_);
  const RemotePeer* peer = session;
  // Node 0 sorts first for a token, so the scan covers all its nodes.
  auto it = proxies_.lower_bound(std::make_pair(session->peer_token(), uint64_t{0}));
  for (; it != proxies_.end() && it->first.first == session->peer_token(); ++it) {
    ProxyBinder* proxy = it->second.proxy;
    if (proxy->peer().get() == peer && proxy->TryIncStrong()) {
      live.push_back(StrongBinder::Adopt(proxy));
    }
  }
  return live;
}

}  // namespace binder_host
