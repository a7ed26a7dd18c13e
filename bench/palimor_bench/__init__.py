"""The benchmarks of bench/run: one module per section, beside a shared core
(processes, CPU pinning, wrk), the servers they start and the report."""
