// Bad input, exhaustively where that is cheap.
#include <gtest/gtest.h>

#include "tests/robustness/gen.h"
