// Its own file: on Windows it needs <windows.h>, which cannot share a source file with the
// module's DirectSound declarations.
#include "debug_output.h"

#if defined(_WIN32)

#include <windows.h>

#include <mutex>

namespace {

std::mutex captured_mutex;
std::string captured;
void* handler_handle = nullptr;

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text; a vectored handler sees it
// before the system's own handling, which it then lets go on.
LONG CALLBACK on_exception(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD* r = e->ExceptionRecord;
  if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2 &&
      r->ExceptionInformation[1] != 0) {
    std::lock_guard lk(captured_mutex);
    captured += reinterpret_cast<const char*>(r->ExceptionInformation[1]);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

DebugOutputCapture::DebugOutputCapture() {
  {
    std::lock_guard lk(captured_mutex);
    captured.clear();
  }
  handler_handle = AddVectoredExceptionHandler(1, on_exception);
}

std::string DebugOutputCapture::finish() {
  if (running_ && handler_handle) RemoveVectoredExceptionHandler(handler_handle);
  handler_handle = nullptr;
  running_ = false;
  std::lock_guard lk(captured_mutex);
  return captured;
}

#else

#include <gtest/gtest.h>

DebugOutputCapture::DebugOutputCapture() { ::testing::internal::CaptureStderr(); }

std::string DebugOutputCapture::finish() {
  if (!running_) return {};
  running_ = false;
  return ::testing::internal::GetCapturedStderr();
}

#endif

DebugOutputCapture::~DebugOutputCapture() {
  if (running_) finish();
}
