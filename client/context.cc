#include "client/context.h"

#include <android/binder_status.h>

#include "libcli/exit_codes.h"
#include "libcli/report.h"
#include "service/service_errors.h"

namespace algo_client {

void Context::NoteDepth(const std::string& path, int bits) {
  if (depth_noted.exchange(true)) return;
  err.Line(std::string(kProgram) + ": note: " + (path == "-" ? "stdin" : path) + " has " +
           std::to_string(bits) +
           "-bit samples; the service's pixel formats are 8-bit, so it is processed and "
           "written with 8");
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One diagnostic line, above any progress line, and noted as why the program fails (for the
// --json error document).
void Complain(Context& ctx, const std::string& text) {
  ctx.err.Line(std::string(kProgram) + ": " + text);
  binder_cli::NoteError(text);
}

// A failed call's status in one line (after `about`, which names the file in a batch), and its
// exit code.
int CallFailed(Context& ctx, const char* call, const ndk::ScopedAStatus& status,
               std::string* message, const std::string& about) {
  std::string text = about;
  int code = binder_cli::kExitFailure;
  if (status.getExceptionCode() == EX_SERVICE_SPECIFIC) {
    int32_t error = status.getServiceSpecificError();
    const char* m = status.getMessage();
    text += std::string(call) + " failed: " + algo_service::ServiceErrorName(error) + " (" +
            std::to_string(error) + ")" + (m != nullptr && *m != '\0' ? ": " + std::string(m) : "");
  } else if (status.getExceptionCode() == EX_TRANSACTION_FAILED &&
             status.getStatus() == STATUS_DEAD_OBJECT) {
    text += std::string(call) + " failed: the service died";
    code = binder_cli::kExitDeadObject;
  } else {
    text += std::string(call) + " failed: " + status.getDescription();
  }
  if (message != nullptr) *message = text;
  Complain(ctx, text);
  return code;
}

}  // namespace algo_client
