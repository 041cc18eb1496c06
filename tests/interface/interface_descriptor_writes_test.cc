// Records whose descriptors travel without duplicates: the handle writes that move or borrow
// them lay down exactly writeToParcel's bytes, a stub's reply moves the descriptors of the
// record it is done with, and a proxy's request refers to the caller's own, which the call
// leaves untouched unless an OK reply replaces them. Between real processes.
#include <aidl/vendor/vaurn/hardware/offlinealgo/BnOfflineAlgo.h>
#include <aidl/vendor/vaurn/hardware/offlinealgo/IOfflineAlgo.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "interface/parcel_util.h"
#include "interface/recording_algo.h"
#include "parcel/parcel.h"
#include "support/child_process.h"
#include "support/proc_self.h"
#include "support/wait_until.h"

namespace offlinealgo_test {
namespace {

namespace oa = ::aidl::vendor::vaurn::hardware::offlinealgo;
using ::aidl::android::hardware::common::NativeHandle;

int MemfdWith(const std::string& text) {
  int fd = memfd_create("descriptor-writes", MFD_CLOEXEC);
  if (fd >= 0 && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The memfds of this test (made by MemfdWith) that this process has open.
int32_t OpenTestMemfds() {
  int32_t count = 0;
  for (int fd : testing_support::OpenFds()) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n > 0 && strncmp(target, "/memfd:descriptor-writes", 24) == 0) ++count;
  }
  return count;
}

std::string Contents(int fd) {
  char buf[64] = {};
  ssize_t n = pread(fd, buf, sizeof(buf), 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A handle that owns new memfds holding `texts` ("" for a -1 entry) and `ints`.
NativeHandle MemfdHandle(const std::vector<std::string>& texts, std::vector<int32_t> ints) {
  std::vector<ndk::ScopedFileDescriptor> fds;
  for (const std::string& text : texts) fds.emplace_back(text.empty() ? -1 : MemfdWith(text));
  return NativeHandle(std::move(fds), std::move(ints));
}

std::vector<int> Numbers(const NativeHandle& handle) {
  std::vector<int> numbers;
  for (const auto& fd : handle.fds) numbers.push_back(fd.get());
  return numbers;
}

std::string Bytes(const AParcel* parcel) {
  return std::string(reinterpret_cast<const char*>(parcel->data().data()), parcel->data().size());
}

TEST(HandleWrites, MovingAndBorrowingWritesLayDownTheCopyingWritesBytes) {
  const NativeHandle shapes[] = {
      MemfdHandle({}, {}),
      MemfdHandle({"a"}, {}),
      MemfdHandle({"a", "", "b"}, {1, -2, 3}),
      MemfdHandle({"", ""}, {7}),
  };
  for (const NativeHandle& shape : shapes) {
    SCOPED_TRACE(shape.fds.size());
    NativeHandle handle = MemfdHandle({}, shape.ints);
    for (const auto& fd : shape.fds) {
      handle.fds.emplace_back(fd.get() < 0 ? -1 : fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    }
    const std::vector<int> numbers = Numbers(handle);
    const int32_t baseline = OpenTestMemfds();

    ndk::ScopedAParcel copied(AParcel_create());
    ASSERT_EQ(handle.writeToParcel(copied.get()), STATUS_OK);
    ndk::ScopedAParcel borrowed(AParcel_create());
    ASSERT_EQ(handle.writeToParcelBorrowed(borrowed.get()), STATUS_OK);
    EXPECT_EQ(Bytes(borrowed.get()), Bytes(copied.get()));
    EXPECT_EQ(Numbers(handle), numbers);  // untouched
    // The borrowing parcel holds the handle's very numbers and closes none of them.
    ASSERT_EQ(borrowed.get()->fds().size(), copied.get()->fds().size());
    size_t k = 0;
    for (int fd : numbers) {
      if (fd >= 0) {
        EXPECT_EQ(borrowed.get()->fds()[k++].fd.get(), fd);
      }
    }
    borrowed = ndk::ScopedAParcel();
    for (int fd : numbers) {
      if (fd >= 0) {
        EXPECT_TRUE(IsOpen(fd));
      }
    }
    copied = ndk::ScopedAParcel();
    EXPECT_EQ(OpenTestMemfds(), baseline);

    ndk::ScopedAParcel moved(AParcel_create());
    ASSERT_EQ(handle.moveToParcel(moved.get()), STATUS_OK);
    ndk::ScopedAParcel again(AParcel_create());
    ASSERT_EQ(shape.writeToParcel(again.get()), STATUS_OK);
    EXPECT_EQ(Bytes(moved.get()), Bytes(again.get()));
    // The handle gave its descriptors up (entries -1, ints kept); the parcel owns those very
    // numbers and closes them with itself: no descriptor was opened or closed on the way.
    EXPECT_EQ(handle.fds.size(), numbers.size());
    for (const auto& fd : handle.fds) EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(handle.ints, shape.ints);
    again = ndk::ScopedAParcel();
    EXPECT_EQ(OpenTestMemfds(), baseline);
    moved = ndk::ScopedAParcel();
    for (int fd : numbers) {
      if (fd >= 0) {
        EXPECT_FALSE(IsOpen(fd));
      }
    }
  }
}

// The service: "echo" hands the record back as it came, "swap" gives handle2 a new memfd
// holding "service:" and handle1's text and empties handle1, "refuse" refuses; "count"
// answers how many of the test's memfds the service has open. GetParam and SetParam echo.
class DescriptorAlgo : public RecordingAlgo {
 public:
  ndk::ScopedAStatus Process(const std::string& mode, const std::string&, VnOffLineAlgoData* data,
                             int32_t* ret) override {
    if (mode == "refuse") return ndk::ScopedAStatus::fromServiceSpecificError(5);
    if (mode == "count") {
      *ret = OpenTestMemfds();
      return ndk::ScopedAStatus::ok();
    }
    if (mode == "swap") {
      if (data->handle1.fds.size() != 1) return ndk::ScopedAStatus::fromServiceSpecificError(1);
      std::string text = "service:" + Contents(data->handle1.fds[0].get());
      data->handle2 = MemfdHandle({text}, {});
      data->handle1 = NativeHandle();
    }
    *ret = 0;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus GetParam(const std::string&, const std::string&, const std::string&,
                              VnOffLineAlgoParam*, int32_t* ret) override {
    *ret = 1;
    return ndk::ScopedAStatus::ok();
  }
  ndk::ScopedAStatus SetParam(const std::string&, const std::string&, const std::string&,
                              VnOffLineAlgoParam*, int32_t* ret) override {
    *ret = 2;
    return ndk::ScopedAStatus::ok();
  }
};

class ServiceChild {
 public:
  ServiceChild() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
    child_ = testing_support::ChildProcess::Spawn("DescriptorWriteService", {}, {fds[1]});
    close(fds[1]);
    AIBinder* binder = nullptr;
    if (ABinderHost_connectSocket(fds[0], 10000, &binder) == STATUS_OK) {
      proxy_ = oa::IOfflineAlgo::fromBinder(ndk::SpAIBinder(binder));
    }
  }
  const std::shared_ptr<oa::IOfflineAlgo>& proxy() const { return proxy_; }
  testing_support::ChildProcess& process() { return child_; }

  // A first call, which opens what the runtime keeps for calls (its call connection).
  void Warm() {
    VnOffLineAlgoData none;
    int32_t count = -1;
    EXPECT_TRUE(proxy_->Process("count", "", &none, &count).isOk());
    EXPECT_EQ(count, 0);
  }

  // The test's memfds the service holds once that count has settled at `expected` (what it
  // last saw if it never did): a reply's descriptors are closed once it is sent, which may
  // be just after the client has it.
  int32_t ServiceMemfdsSettledAt(int32_t expected) {
    int32_t seen = -1;
    testing_support::WaitUntil([&] {
      VnOffLineAlgoData none;
      seen = -1;
      return proxy_->Process("count", "", &none, &seen).isOk() && seen == expected;
    });
    return seen;
  }

 private:
  testing_support::ChildProcess child_;
  std::shared_ptr<oa::IOfflineAlgo> proxy_;
};

VnOffLineAlgoData RecordOf(const std::string& prefix) {
  VnOffLineAlgoData data;
  data.handles.push_back(MemfdHandle({prefix + "0", "", prefix + "1"}, {4}));
  data.handle1 = MemfdHandle({prefix + "a"}, {});
  data.handle2 = MemfdHandle({prefix + "b"}, {9});
  return data;
}

// The texts behind a record's descriptors, in field order ("" for a -1 entry).
std::vector<std::string> TextsOf(const VnOffLineAlgoData& data) {
  std::vector<std::string> texts;
  auto add = [&](const NativeHandle& h) {
    for (const auto& fd : h.fds) texts.push_back(fd.get() < 0 ? "" : Contents(fd.get()));
  };
  for (const NativeHandle& h : data.handles) add(h);
  add(data.handle1);
  add(data.handle2);
  return texts;
}

TEST(RecordDescriptors, AnEchoedRecordComesBackWithTheSameFilesAndNothingStaysBehind) {
  ServiceChild child;
  ASSERT_NE(child.proxy(), nullptr);
  child.Warm();
  VnOffLineAlgoData data = RecordOf("r");
  const std::vector<std::string> texts = TextsOf(data);
  const int32_t held = OpenTestMemfds();  // the record's four
  for (int i = 0; i < 20; ++i) {
    int32_t ret = -1;
    ndk::ScopedAStatus status = child.proxy()->Process("echo", "", &data, &ret);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    // Read over in place: the same files under the service's reply, the old ones closed.
    EXPECT_EQ(TextsOf(data), texts);
    EXPECT_EQ(data.handles[0].ints, std::vector<int32_t>{4});
    EXPECT_EQ(data.handle2.ints, std::vector<int32_t>{9});
    EXPECT_EQ(OpenTestMemfds(), held);
  }
  // The service moved what it received into its replies and kept nothing.
  EXPECT_EQ(child.ServiceMemfdsSettledAt(0), 0);

  VnOffLineAlgoParam param;
  param.handle1 = MemfdHandle({"p1"}, {1});
  param.handle2 = MemfdHandle({"", "p2"}, {});
  for (bool get : {true, false}) {
    int32_t ret = -1;
    ndk::ScopedAStatus status = get ? child.proxy()->GetParam("", "", "", &param, &ret)
                                    : child.proxy()->SetParam("", "", "", &param, &ret);
    ASSERT_TRUE(status.isOk()) << status.getDescription();
    EXPECT_EQ(ret, get ? 1 : 2);
    ASSERT_EQ(param.handle1.fds.size(), 1u);
    ASSERT_EQ(param.handle2.fds.size(), 2u);
    EXPECT_EQ(Contents(param.handle1.fds[0].get()), "p1");
    EXPECT_EQ(param.handle2.fds[0].get(), -1);
    EXPECT_EQ(Contents(param.handle2.fds[1].get()), "p2");
  }
  EXPECT_EQ(child.ServiceMemfdsSettledAt(0), 0);
}

TEST(RecordDescriptors, WhatTheServiceChangesReplacesTheCallersDescriptors) {
  ServiceChild child;
  ASSERT_NE(child.proxy(), nullptr);
  child.Warm();
  {
    VnOffLineAlgoData data;
    data.handle1 = MemfdHandle({"hello"}, {});
    const int sent = data.handle1.fds[0].get();
    int32_t ret = -1;
    ASSERT_TRUE(child.proxy()->Process("swap", "", &data, &ret).isOk());
    EXPECT_FALSE(IsOpen(sent));  // closed as the reply was read over it
    EXPECT_TRUE(data.handle1.fds.empty());
    ASSERT_EQ(data.handle2.fds.size(), 1u);
    EXPECT_EQ(Contents(data.handle2.fds[0].get()), "service:hello");
    EXPECT_EQ(OpenTestMemfds(), 1);
  }
  EXPECT_EQ(OpenTestMemfds(), 0);
}

// The request only refers to the record's descriptors: whatever becomes of the call short of
// an OK reply, the caller holds exactly what it held, open.
TEST(RecordDescriptors, ACallThatGivesNoRecordBackLeavesTheCallersUntouched) {
  ServiceChild child;
  ASSERT_NE(child.proxy(), nullptr);
  child.Warm();
  VnOffLineAlgoData data = RecordOf("k");
  const std::vector<std::string> texts = TextsOf(data);
  const int sent = data.handle1.fds[0].get();
  const int32_t held = OpenTestMemfds();
  int32_t ret = -1;
  EXPECT_EQ(child.proxy()->Process("refuse", "", &data, &ret).getServiceSpecificError(), 5);
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(data.handle1.fds[0].get(), sent);
  EXPECT_EQ(TextsOf(data), texts);
  EXPECT_EQ(OpenTestMemfds(), held);

  // A descriptor that is not open fails the call before anything reaches the service, and
  // the session goes on.
  {
    VnOffLineAlgoData bad;
    bad.handle1 = MemfdHandle({"x"}, {});
    const int number = bad.handle1.fds[0].get();
    close(number);
    ndk::ScopedAStatus status = child.proxy()->Process("echo", "", &bad, &ret);
    EXPECT_EQ(status.getStatus(), STATUS_BAD_VALUE);
    EXPECT_EQ(bad.handle1.fds[0].get(), number);
    static_cast<void>(bad.handle1.fds[0].release());  // closed above
  }
  ASSERT_TRUE(child.proxy()->Process("echo", "", &data, &ret).isOk());
  EXPECT_EQ(TextsOf(data), texts);

  child.process().Kill(SIGKILL);
  child.process().Wait();
  const int kept = data.handle1.fds[0].get();
  EXPECT_EQ(child.proxy()->Process("echo", "", &data, &ret).getStatus(), STATUS_DEAD_OBJECT);
  EXPECT_EQ(data.handle1.fds[0].get(), kept);
  EXPECT_EQ(TextsOf(data), texts);
}

}  // namespace
}  // namespace offlinealgo_test

TEST_CHILD(DescriptorWriteService) {
  auto algo = ndk::SharedRefBase::make<offlinealgo_test::DescriptorAlgo>();
  if (ABinderHost_setContextObject(algo->asBinder().get()) != STATUS_OK) return 1;
  ABinderProcess_startThreadPool();
  AIBinder* parent = nullptr;
  if (ABinderHost_connectSocket(3, 10000, &parent) != STATUS_OK) return 1;
  AIBinder_decStrong(parent);
  pause();
  return 0;
}
