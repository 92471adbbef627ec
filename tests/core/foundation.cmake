# filled in by the foundation tests
