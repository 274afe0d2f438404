// PRAGMA value readers. The pragmas themselves and the DDL passthrough are tested through
// the connection in tests/engine/test_pragma.py.
#include <gtest/gtest.h>

#include "engine/session/pragma.hpp"

using namespace vuv::engine;

namespace {

struct TextCase {
    std::string text;
    std::string expected;
};

class PragmaRhs : public ::testing::TestWithParam<TextCase> {};

TEST_P(PragmaRhs, IsTheTrimmedValueAfterTheFirstEquals) { EXPECT_EQ(pragma_rhs(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, PragmaRhs,
                         ::testing::Values(TextCase{"PRAGMA JOURNAL_MODE = WAL ;", "WAL"},
                                           TextCase{"PRAGMA CACHE_SIZE=5;;", "5"},
                                           // Semicolons go only while one stands at the very end.
                                           TextCase{"PRAGMA CACHE_SIZE=5 ; ;", "5 ;"},
                                           TextCase{"PRAGMA QUERY_ONLY", ""}, TextCase{"PRAGMA X = a=b", "a=b"},
                                           TextCase{"PRAGMA X =", ""}, TextCase{"PRAGMA X =\t 7 \n", "7"}));

class PragmaParenArg : public ::testing::TestWithParam<TextCase> {};

TEST_P(PragmaParenArg, IsTheUnquotedArgument) { EXPECT_EQ(pragma_paren_arg(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PragmaParenArg,
    ::testing::Values(TextCase{"PRAGMA table_info(t)", "t"}, TextCase{"PRAGMA table_info('t')", "t"},
                      TextCase{"PRAGMA table_info(\"My T\")", "My T"}, TextCase{"PRAGMA table_info( [t] )", "t"},
                      TextCase{"PRAGMA table_info(t", ""}, TextCase{"PRAGMA table_info t)", ""},
                      TextCase{"PRAGMA table_info)(t", ""},
                      // From the first "(" to the last ")".
                      TextCase{"PRAGMA table_info((t))", "(t)"}, TextCase{"PRAGMA table_info()", ""}));

}  // namespace
