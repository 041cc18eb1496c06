/*
 * Runs echo calls back to back until stop_ is set, checking each reply.
 */
#include "bystander.h"

#include <string>

#include "runtime_fixture.h"

namespace runtime_test {

Bystander::Bystander(AIBinder* service)
    : thread_([this, service] {
        while (!stop_.load()) {
          int32_t n = 0;
          std::string s;
          if (CallEcho(service, 1, "bystander", &n, &s) != STATUS_OK || n != 2) ++failures_;
          // Raised after failures_, so a reader who sees this call counted also sees its failure.
          ++calls_;
        }
      }) {}

Bystander::~Bystander() { Stop(); }

void Bystander::Stop() {
  stop_ = true;
  // No longer joinable when the destructor follows an explicit Stop().
  if (thread_.joinable()) thread_.join();
}

bool Bystander::Served() {
  return WaitFor([&] { return calls_.load() > 0; });
}

}  // namespace runtime_test
