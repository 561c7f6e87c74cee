// Opens one file through one library and nothing else, so that a leak the sanitizer reports
// is the library's own:
//   library_leaks sndfile FILE   sf_open, sf_close
//   library_leaks mysofa FILE    mysofa_load, mysofa_free
#include <mysofa.h>
#include <sndfile.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: library_leaks sndfile|mysofa FILE\n");
    return 2;
  }
  if (std::strcmp(argv[1], "sndfile") == 0) {
    SF_INFO info{};
    SNDFILE* f = sf_open(argv[2], SFM_READ, &info);
    std::printf("sf_open: %s\n", f ? "opened" : sf_strerror(nullptr));
    std::fflush(stdout);  // a leak report ends the process without flushing
    if (f) sf_close(f);
    return 0;
  }
  int error = 0;
  MYSOFA_HRTF* h = mysofa_load(argv[2], &error);
  std::printf("mysofa_load: error %d\n", error);
  std::fflush(stdout);
  if (h) mysofa_free(h);
  return 0;
}
