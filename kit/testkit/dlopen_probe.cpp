// Opens shared objects in order, as the tools do (RTLD_NOW | RTLD_GLOBAL), in a
// fresh process: "ok PATH" or "failed PATH: REASON" per object, status 1 at the
// first failure.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL)) {
      std::printf("failed %s: %s\n", argv[i], dlerror());
      return 1;
    }
    std::printf("ok %s\n", argv[i]);
  }
  return 0;
}
