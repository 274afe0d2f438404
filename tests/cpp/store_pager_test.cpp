/*
 * Holds one empty test, so the pager test target builds and links against the pager header.
 */
#include <gtest/gtest.h>
#include "store/pager.hpp"
TEST(StorePager, Placeholder) {}
