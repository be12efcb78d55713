// A test program that crashes half way through, as a faulty one would. Under Wine a crash ends
// the program through Wine's debugger with an exit code of 0: CTest must count it as failed all
// the same (this test is registered to pass only when it does), and must not wait on a crash
// dialog.

#include <cstdint>
#include <cstdio>

int main(int argc, char**)
{
    std::puts("0 passed, 0 failed so far");
    std::fflush(stdout);
    // Address 0 for a program started without arguments; the compiler cannot tell.
    *reinterpret_cast<volatile int*>(static_cast<std::intptr_t>(argc - 1)) = 1;
    std::puts("1 passed, 0 failed");
    return 0;
}
