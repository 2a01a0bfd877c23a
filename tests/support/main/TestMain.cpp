// The entry of the test programs that open no windows. Under the leak checker
// the check runs here, once every test has ended, rather than at exit: at exit
// it races the libraries' own teardown (PoCL's and llvmpipe's worker threads
// end then), and its thread tracer now and then crashes on a thread that is
// going away, failing a program whose tests all passed. Here those threads are
// parked, and whatever the tests leaked is still reported. PoCL's kernel
// cache is named before any test runs, whichever test reaches PoCL first.
#include <gtest/gtest.h>

#include "support/PoclCache.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv)
{
    VQ::Testing::KeepPoclCacheFixed();
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // Reports and ends the program with the checker's exit code on a leak;
    // afterwards the check at exit does nothing.
    __lsan_do_leak_check();
#endif
    return result;
}
