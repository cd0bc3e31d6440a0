"""Stand-in for the `torch` package in tests: the task covariance imports
torch without using it, and the test environments do not install it."""
