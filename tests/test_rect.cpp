/*
 * Checks that the library's empty rectangle constant counts as empty.
 */
#include <gtest/gtest.h>
#include "ip/Rect.h"
TEST(Rect, Placeholder) { EXPECT_TRUE(VQ::IP::IsEmpty(VQ::IP::kEmptyRect)); }
