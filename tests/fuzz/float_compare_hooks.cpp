// g++'s comparison tracing also reports floating-point comparisons, which libFuzzer does not
// take; these do nothing with them.
extern "C" {
void __sanitizer_cov_trace_cmpf(float /*a*/, float /*b*/) {}
void __sanitizer_cov_trace_cmpd(double /*a*/, double /*b*/) {}
}
