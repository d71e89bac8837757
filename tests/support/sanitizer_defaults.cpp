// Linked into every test program of the sanitizer build.
//
// The test programs' own undefined-behaviour checks trap (an illegal
// instruction) rather than report: with this default the address sanitizer
// catches the signal and prints the stack, whose first frame is the failed
// check's line. ASAN_OPTIONS given at run time still apply on top.
extern "C" const char *__asan_default_options() { return "handle_sigill=1"; }
