// Bytes for tests: seeded random data, an encoder written apart from the one under test,
// and a comparison that points at the first byte that differs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

// Count bytes drawn from a generator seeded with Seed: the same on every run.
std::string RandomBytes(size_t Count, unsigned Seed);

// Base64 in lines of 60 characters, each ending in CR LF (45 source bytes a line).
std::string Base64Lines(const std::string& Data);

// For EXPECT_PRED_FORMAT2: equal bytes, or the first offset where they differ with a few
// bytes of each side around it (a message of megabytes stays readable).
testing::AssertionResult SameBytes(const char* ExpectedText, const char* ActualText, const std::string& Expected,
                                   const std::string& Actual);
#define EXPECT_SAME_BYTES(Expected, Actual) EXPECT_PRED_FORMAT2(SameBytes, Expected, Actual)
