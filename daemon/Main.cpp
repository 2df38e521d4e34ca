// The program `ostrid`: the host daemon. Runs start-up and the main loop;
// whatever escapes them is logged as fatal, and the exit status is 0 (the
// daemon's own exits, status 1, happen inside).
#include <sys/prctl.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "daemon/startup.h"
#include "foundation/log.h"

int main(int argc, char** argv) {
  // Core dumps even after a change of credentials.
  ::prctl(PR_SET_DUMPABLE, 1);

  std::fputs(tarn::split_selftest_line().c_str(), stdout);
  std::fflush(stdout);

  try {
    tarn::ostrid_main_(argc, argv);
  } catch (const std::exception& e) {
    get_deflog()->error(std::string("FATAL:\n") + e.what());
    std::cerr << "FATAL:\n" << e.what() << std::endl;
  } catch (...) {
    get_deflog()->error("FATAL unknown exception! \n");
    std::cerr << "FATAL unknown exception!" << std::endl;
  }
  return 0;
}
