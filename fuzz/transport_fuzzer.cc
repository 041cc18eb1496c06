// The receiving end of a real socket: the input (after its first byte) goes out as one
// SOCK_SEQPACKET packet with ((first byte & 7) % 5) descriptors attached, and comes back
// through SocketChannel::Receive, DecodeBody and AParcel::Adopt, the path every peer's
// message takes. With bit 7 of the first byte set, the input is split instead: a first packet
// of exactly the largest size (header and kMaxPacketBody bytes, zero-filled past the input)
// and a continuation packet with the rest, possibly empty, carrying the descriptors.
// The sending end is closed right after the send, so a message that claims continuation
// packets ends in "peer gone" rather than a wait. Every descriptor that arrived must be
// closed by the time the input is done, whichever step refused it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "fd_count.h"
#include "fuzz_target.h"
#include "parcel/parcel.h"
#include "transport/message_codec.h"
#include "transport/socket_channel.h"
#include "transport/wire_format.h"

namespace offlinealgo_fuzz {
namespace {

using binder_host::DecodeBody;
using binder_host::DecodedBody;
using binder_host::ReceivedMessage;
using binder_host::SocketChannel;
using binder_host::UniqueFd;

constexpr size_t kMaxAttached = 4;

void* OnCreate(void* args) { return args; }
void OnDestroy(void*) {}
binder_status_t OnTransact(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
  return STATUS_OK;
}

struct Resources {
  int fd_source = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Stands in for whatever binder the session would resolve each object into.
  AIBinder* binder = AIBinder_new(
      AIBinder_Class_define("offlinealgo.fuzz.Object", OnCreate, OnDestroy, OnTransact), nullptr);
};

Resources& TheResources() {
  static Resources* resources = new Resources();
  return *resources;
}

bool SendPacket(int socket, const uint8_t* data, size_t size, size_t fd_count) {
  int fds[kMaxAttached];
  for (size_t i = 0; i < fd_count; ++i)
    fds[i] = fcntl(TheResources().fd_source, F_DUPFD_CLOEXEC, 0);
  iovec iov = {const_cast<uint8_t*>(data), size};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * kMaxAttached)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd_count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fd_count);
  }
  const bool sent = sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  // The packet in flight holds its own references to the files.
  for (size_t i = 0; i < fd_count; ++i) close(fds[i]);
  return sent;
}

// What the session does with a message that the channel accepted.
void Consume(ReceivedMessage& message) {
  DecodedBody body;
  if (!DecodeBody(message, &body)) return;
  std::vector<binder_host::ParcelObject> objects;
  for (const binder_host::DecodedObject& object : body.objects) {
    objects.push_back(
        {object.wire.offset, binder_host::StrongBinder::Share(TheResources().binder)});
  }
  const size_t data_size = message.header.data_size;
  binder_host::ByteBuffer data = binder_host::ByteBuffer::CopyOf(message.body.data(), data_size);
  AParcel parcel;
  if (parcel.Adopt(std::move(data), std::move(objects), std::move(body.fds)) != STATUS_OK) return;
  // Read every descriptor the parcel accepted, as a reader would, and drop it.
  for (const binder_host::ParcelFd& entry : parcel.fds()) {
    AParcel_setDataPosition(&parcel, static_cast<int32_t>(entry.offset));
    int fd = -1;
    if (AParcel_readParcelFileDescriptor(&parcel, &fd) == STATUS_OK && fd >= 0) close(fd);
  }
}

std::vector<uint8_t> Packet(binder_host::MessageType type, const std::vector<uint8_t>& data,
                            const std::vector<uint32_t>& fd_offsets, uint32_t fd_count,
                            const std::vector<binder_host::WireObject>& objects = {},
                            const std::vector<std::string>& descriptors = {}) {
  std::vector<uint8_t> body = data;
  for (size_t i = 0; i < objects.size(); ++i) {
    binder_host::WireObject object = objects[i];
    object.descriptor_size = static_cast<uint32_t>(descriptors[i].size());
    const auto* raw = reinterpret_cast<const uint8_t*>(&object);
    body.insert(body.end(), raw, raw + sizeof(object));
    body.insert(body.end(), descriptors[i].begin(), descriptors[i].end());
    body.resize(binder_host::WirePad(body.size()));
  }
  for (uint32_t offset : fd_offsets) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&offset);
    body.insert(body.end(), raw, raw + sizeof(offset));
  }
  binder_host::WireHeader header{};
  header.magic = binder_host::kWireMagic;
  header.type = static_cast<uint16_t>(type);
  header.body_size = static_cast<uint32_t>(body.size());
  header.data_size = static_cast<uint32_t>(data.size());
  header.object_count = static_cast<uint32_t>(objects.size());
  header.fd_count = fd_count;
  header.parcel_fd_count = static_cast<uint32_t>(fd_offsets.size());
  header.code = 3;
  header.node = 0x1234;
  std::vector<uint8_t> packet = {static_cast<uint8_t>(fd_count)};
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  packet.insert(packet.end(), raw, raw + sizeof(header));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  memcpy(bytes.data(), words.begin(), bytes.size());
  return bytes;
}

}  // namespace

std::vector<std::vector<uint8_t>> Seeds() {
  using binder_host::MessageType;
  binder_host::WireObject sender{};
  sender.kind = static_cast<uint32_t>(binder_host::ObjectKind::kSenderNode);
  sender.node = 77;
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(Packet(MessageType::kTransaction, {}, {}, 0));
  seeds.push_back(Packet(MessageType::kTransaction, Words({5, 0x41414141, 0x4141, 7}), {}, 0));
  // An fd at offset 4: tag 1, index 0.
  seeds.push_back(Packet(MessageType::kTransaction, Words({9, 1, 0, 3}), {4}, 1));
  seeds.push_back(Packet(MessageType::kReply, Words({0, 1, 0, 1, 1}), {4, 12}, 3));
  seeds.push_back(Packet(MessageType::kReply, Words({0, 1, 0}), {4}, 4));
  // A binder at offset 0 and an fd at offset 8.
  sender.offset = 0;
  seeds.push_back(Packet(MessageType::kTransaction, Words({1, 0, 1, 0}), {8}, 1, {sender},
                         {"vendor.vaurn.hardware.offlinealgo.IOfflineAlgoListener"}));
  binder_host::WireObject second = sender;
  second.offset = 8;
  seeds.push_back(
      Packet(MessageType::kTransaction, Words({1, 0, 1, 1}), {}, 0, {sender, second}, {"a", ""}));
  seeds.push_back(Packet(MessageType::kRelease, Words({77, 0, 1, 0}), {}, 0));
  // A split message (bit 7): a data-only body one packet and 16 bytes long, whose
  // continuation is empty but carries two descriptors. The zeros of the first packet are the
  // harness's to fill in, which keeps the file small.
  std::vector<uint8_t> split = Packet(
      MessageType::kTransaction, std::vector<uint8_t>(binder_host::kMaxPacketBody + 16), {}, 0);
  split[0] = 0x80 | 2;
  split.resize(1 + sizeof(binder_host::WireHeader));
  seeds.push_back(std::move(split));
  return seeds;
}

}  // namespace offlinealgo_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace offlinealgo_fuzz;
  // Two packets' worth at most: more would only repeat the continuation case.
  if (size < 1 || size - 1 > 2 * (binder_host::kMaxPacketBody + sizeof(binder_host::WireHeader))) {
    return 0;
  }
  TheResources();
  const int fds_before = OpenFdCount();
  {
    UniqueFd ours;
    UniqueFd theirs;
    if (binder_host::MakeSocketPair(&ours, &theirs) != STATUS_OK) abort();
    const size_t fd_count = (data[0] & 7) % (kMaxAttached + 1);
    bool sent;
    if ((data[0] & 0x80) == 0) {
      sent = SendPacket(theirs.get(), data + 1, size - 1, fd_count);
    } else {
      constexpr size_t kFirst = sizeof(binder_host::WireHeader) + binder_host::kMaxPacketBody;
      const size_t head = std::min(size - 1, kFirst);
      std::vector<uint8_t> first(data + 1, data + 1 + head);
      first.resize(kFirst);
      sent = SendPacket(theirs.get(), first.data(), first.size(), 0) &&
             SendPacket(theirs.get(), data + 1 + head, size - 1 - head, fd_count);
    }
    if (sent) {
      theirs.reset();
      SocketChannel channel(std::move(ours));
      ReceivedMessage message;
      if (channel.Receive(&message) == STATUS_OK) Consume(message);
    }
  }
  CheckFdCount(fds_before);
  return 0;
}
