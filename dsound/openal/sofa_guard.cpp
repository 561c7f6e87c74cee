/*
 * Reads a SOFA file in a child process first, so that a crash or endless loop in libmysofa ends
 * the child and not the caller. The child exits with 0 even when mysofa_load returns an error; a
 * timeout, a signal or another exit status throws InputError. Outside Unix it does nothing.
 */
#include <mysofa.h>

#include <cerrno>
#include <string>

#include "dsound/openal/hrtf_import.h"

#if defined(__unix__)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace aldsound::hrtf {

void check_sofa_reads(const std::string& path, int seconds) {
#if defined(__unix__)
  int done[2];
  if (pipe(done) != 0) return;  // read unguarded rather than refused
  const pid_t child = fork();
  if (child == 0) {
    // Its end of the pipe closes when it exits, however it exits.
    close(done[0]);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    int error = 0;
    if (MYSOFA_HRTF* h = mysofa_load(path.c_str(), &error)) mysofa_free(h);
    _exit(0);
  }
  // The parent's copy of the write end must go, or poll would never see the hang-up that marks the
  // child's exit; no data is sent.
  close(done[1]);
  if (child < 0) {
    close(done[0]);
    return;
  }
  pollfd end{done[0], POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&end, 1, seconds * 1000);
  } while (ready < 0 && errno == EINTR);
  close(done[0]);
  // Killed before waitpid, which would otherwise block on a child that never ends.
  if (ready == 0) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  if (ready == 0)
    throw InputError(path + ": libmysofa does not finish reading it (stopped after " +
                     std::to_string(seconds) + " s): a damaged file");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw InputError(path + ": libmysofa fails reading it (a damaged file)");
#else
  static_cast<void>(path);
  static_cast<void>(seconds);
#endif
}

}  // namespace aldsound::hrtf
