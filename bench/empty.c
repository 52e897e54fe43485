/* vyn_bench_empty: a process that does nothing, the cost of starting and ending any program. */
int main(void) { return 0; }
