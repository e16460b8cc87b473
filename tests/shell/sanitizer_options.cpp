// Built-in sanitizer options of this test program (read before the
// environment's): the suppressions of ubsan.supp.

extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
    return "suppressions=" KV_UBSAN_SUPPRESSIONS;
}
