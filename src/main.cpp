#include "logging/logging.h"

int main(int argc, char** argv) {
  (void)argc;
  logging::Init(argv[0]);
  return 0;
}
