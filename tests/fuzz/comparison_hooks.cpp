// g++ reports floating-point comparisons to the coverage hooks too; libFuzzer does not
// take them, and every program linking the instrumented core library needs them defined.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
