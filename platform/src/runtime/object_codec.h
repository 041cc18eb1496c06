// Binders in a parcel <-> objects on the wire, for one session.
//
// Outgoing, each binder becomes a WireObject: one of ours (counted for the peer in the export
// table before the message leaves), one of the peer's coming home, or one of a third process,
// whose owner is first told one-way who receives it (introduction.cc). Incoming, each
// WireObject becomes a binder: a proxy, our own object back (only one this peer was given), or
// a proxy on a third process's object, reached on a connection of our own to its owner.
//
// Threads: the thread sending or serving the message; the tables it touches have their own
// locks. Hostile peer: every incoming object is checked before it names anything.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "parcel/parcel.h"
#include "transport/channel.h"
#include "transport/wire_format.h"

namespace binder_host {

class Session;

class ObjectEncoder {
 public:
  explicit ObjectEncoder(Session& session) : session_(session) {}
  // Gives back the references counted for the peer unless the message went (Commit).
  ~ObjectEncoder();
  ObjectEncoder(const ObjectEncoder&) = delete;
  ObjectEncoder& operator=(const ObjectEncoder&) = delete;

  // The wire form of `parcel`'s objects.
  [[nodiscard]] binder_status_t Encode(const AParcel& parcel);
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint32_t count() const { return count_; }
  // The message carrying the objects went: the peer holds the references now, and the
  // objects of its own that went home are counted (ReleaseEntry::home_sent).
  void Commit();

 private:
  Session& session_;
  std::vector<uint8_t> bytes_;
  uint32_t count_ = 0;
  uint32_t home_ = 0;               // objects of the peer's going home
  std::vector<uint64_t> exported_;  // nodes counted for the peer, one reference each
};

// The bytes Encode makes of `parcel`'s objects, known before anything is sent.
size_t EncodedObjectBytes(const AParcel& parcel);

// A received transaction's or reply's body as a parcel, its objects resolved. STATUS_BAD_VALUE
// for a malformed body or an object the peer may not name; what was resolved is dropped.
Result<std::unique_ptr<AParcel>> DecodeParcel(Session& session, ReceivedMessage& message);

// How many of our own objects a transaction's or reply's body sends home (kReceiverNode), for a
// message that will never be decoded (its descriptors were lost); 0 for a malformed body.
uint32_t HomeObjectsIn(const ReceivedMessage& message);

}  // namespace binder_host
