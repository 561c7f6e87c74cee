// Keeping the libraries' own chatter off the user's terminal.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace k3dplay {

// While it lives, standard error goes to /dev/null: ALSA, OpenAL Soft and the decoders print
// their own lines while a device is looked for or a file is read, and the one message that
// counts is k3dplay's.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace k3dplay
