// Compiled into every test program that loads ONNX Runtime. The prebuilt library keeps a
// few bytes from its one-time set-up that it never frees; that is its own affair, not a
// leak of ours, so the leak checker is told to look past it.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
