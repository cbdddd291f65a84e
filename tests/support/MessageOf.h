// The message of the exception of type E that Action raises, or NothingRaised: for
// checking the exact text of a failure with EXPECT_EQ.
#pragma once

#include <string>

inline const std::string NothingRaised = "(nothing raised)";

template <class E>
std::string MessageOf(auto&& Action)
{
    try {
        Action();
    } catch (const E& failure) {
        return failure.what();
    }
    return NothingRaised;
}
