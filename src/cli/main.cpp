#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::fputs("zezuv-ud 0.5.0\n", stdout);
    return 0;
  }
  std::fputs("zezuv-ud: this build answers only --version\n", stderr);
  return 2;
}
