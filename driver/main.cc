#include <cstdlib>

#include "driver/driver.h"

int main(int argc, char** argv) {
  // exit() rather than a return, so that nothing large is torn down on the way out.
  std::exit(cxr::run(argc, argv));
}
