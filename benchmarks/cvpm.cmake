# cvpm benchmarks
