// A call whose interface token names another interface of the same length is refused with
// STATUS_BAD_TYPE before the object sees it, in process and across processes alike.
#include <string>

#include "runtime_fixture.h"

namespace runtime_test {
namespace {

// kCountFds with no descriptors, its token replaced by `token`.
binder_status_t CountFdsWithToken(AIBinder* binder, const std::string& token) {
  AParcel* in = nullptr;
  binder_status_t st = AIBinder_prepareTransaction(binder, &in);
  if (st != STATUS_OK) return st;
  AParcel_setDataPosition(in, 0);
  AParcel_writeString(in, token.data(), static_cast<int32_t>(token.size()));
  AParcel_writeInt32(in, 0);
  AParcel* out = nullptr;
  st = AIBinder_transact(binder, kCountFds, &in, &out, FLAG_PRIVATE_VENDOR);
  AParcel_delete(out);
  return st;
}

// Same length as kEchoDescriptor, one byte off at the start, middle or end, or rearranged.
std::vector<std::string> ForeignTokens() {
  const std::string own = kEchoDescriptor;
  std::string first = own, middle = own, last = own, swapped = own;
  first[0] = 'u';
  middle[own.size() / 2] ^= 0x20;
  last[own.size() - 1] = 'x';
  std::swap(swapped[0], swapped[1]);
  return {first, middle, last, swapped, std::string(own.size(), '\0')};
}

void ExpectForeignTokensRefusedUnseen(AIBinder* binder) {
  ASSERT_TRUE(AIBinder_associateClass(binder, EchoClass()));
  const int32_t before = IntReply(binder, kCallCount);
  ASSERT_GE(before, 0);
  for (const std::string& token : ForeignTokens()) {
    ASSERT_EQ(token.size(), std::string(kEchoDescriptor).size());
    EXPECT_EQ(CountFdsWithToken(binder, token), STATUS_BAD_TYPE) << token;
  }
  EXPECT_EQ(IntReply(binder, kCallCount), before);  // the object never ran one of them
  EXPECT_EQ(CountFdsWithToken(binder, kEchoDescriptor), STATUS_OK);
  EXPECT_EQ(IntReply(binder, kCallCount), before + 1);
}

TEST(RuntimeInterfaceToken, AForeignTokenOfTheSameLengthIsRefusedInProcess) {
  AIBinder* echo = NewEcho();
  ExpectForeignTokensRefusedUnseen(echo);
  AIBinder_decStrong(echo);
}

TEST(RuntimeInterfaceToken, AForeignTokenOfTheSameLengthIsRefusedAcrossProcesses) {
  EchoChild child;
  ASSERT_NE(child.binder(), nullptr);
  ExpectForeignTokensRefusedUnseen(child.binder());
}

}  // namespace
}  // namespace runtime_test
