// A library that loads but offers no security plug-in entry point.
extern "C" __attribute__((visibility("default"))) int sec_plugin_missing() {
    return 0;
}
