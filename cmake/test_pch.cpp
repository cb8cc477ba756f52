// The source of qorv-test-pch, the target that builds the test programs'
// precompiled header; it has no cases of its own.
