// Overflows a signed integer the compiler cannot see coming. Built with the fuzz preset's flags: when
// UBSan recovers, the overflow is printed and the program exits 0; when it does not, it stops there.
#include <climits>

int main(int argc, char**) {
    volatile int big = INT_MAX;
    const int sum = big + argc;
    return sum == 0 ? 1 : 0;
}
