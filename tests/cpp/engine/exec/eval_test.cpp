// Evaluation: three-valued logic, comparisons with coercion, LIKE, IN, COALESCE, the
// DATETIME family and parameter binding.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <limits>

#include "engine/sql/binder.hpp"
#include "engine/types/datetime.hpp"
#include "engine/exec/eval.hpp"
#include "engine/sql/parser.hpp"

using namespace vuv::engine;

namespace {

// Wraps the predicate in a fixed SELECT and returns its WHERE tree. On a parse error it records a
// test failure and returns a NULL literal, so the caller still has an expression to evaluate
// instead of dereferencing an empty result.
Expr where_of(const std::string& predicate) {
    auto r = parse("SELECT x FROM t WHERE " + predicate);
    EXPECT_TRUE(r) << predicate << ": " << (r ? "" : r.error().render());
    if (!r) return make_literal(null_value());
    return *std::get<SelectStmt>(*r).where_clause;
}

// Renders either kind of result as one string so that predicates and scalar expressions share a
// table: a Truth prints as TRUE, FALSE or UNKNOWN, and a Value prints through debug_string, where
// text is quoted ('d') and Null is NULL.
std::string show(const EvalResult& r) {
    if (const auto* t = std::get_if<Truth>(&r)) {
        return *t == Truth::True ? "TRUE" : (*t == Truth::False ? "FALSE" : "UNKNOWN");
    }
    return debug_string(std::get<Value>(r));
}

// One row holding every column the table cases name. "big" is 2^53 + 1 (9007199254740993), which
// no double can hold, so it shows whether Int/Float comparison is exact. "Mixed" is capitalised so
// that a lookup of "mixed" finds nothing. "t007" and "t50" have numeric readings that differ from
// their texts.
Row fixture() {
    return Row::from_pairs({
        {"n", null_value()},
        {"i", int_value(10)},
        {"ten", int_value(10)},
        {"seven", int_value(7)},
        {"t10", text_value("10")},
        {"t007", text_value("007")},
        {"t50", text_value("5.0")},
        {"abc", text_value("abc")},
        {"zero_text", text_value("0")},
        {"empty", text_value("")},
        {"r", real_value(1.5)},
        {"rzero", real_value(0.0)},
        {"nan", real_value(std::numeric_limits<double>::quiet_NaN())},
        {"big", int_value(9007199254740993)},
        {"b", blob_value({0x61, 0xFF})},
        {"Mixed", int_value(1)},
    });
}

// One table row: the predicate text and the show() rendering it must evaluate to.
struct EvalCase {
    std::string expr;
    std::string expected;
};

// Lets gtest name a failing parameter by its expression instead of dumping its bytes.
void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.expr; }

class EvalTable : public ::testing::TestWithParam<EvalCase> {};

// No binder runs here, so the cases use only literals and fixture columns, never placeholders.
TEST_P(EvalTable, Result) {
    Row row = fixture();
    EXPECT_EQ(show(eval_expr(where_of(GetParam().expr), row)), GetParam().expected);
}

// Truthiness of non-Truth values: the texts 'abc' and '0' both count as true, while empty text and
// 0.0 count as false. A column the row lacks reads as NULL.
INSTANTIATE_TEST_SUITE_P(ThreeValuedLogic, EvalTable,
                         ::testing::Values(EvalCase{"n = NULL", "UNKNOWN"}, EvalCase{"n IS NULL", "TRUE"},
                                           EvalCase{"n IS NOT NULL", "FALSE"}, EvalCase{"i IS NULL", "FALSE"},
                                           EvalCase{"(n = 1) IS NULL", "TRUE"}, EvalCase{"NULL OR 1", "TRUE"},
                                           EvalCase{"NULL OR 0", "UNKNOWN"}, EvalCase{"NULL AND 0", "FALSE"},
                                           EvalCase{"NULL AND 1", "UNKNOWN"}, EvalCase{"NOT n = 1", "UNKNOWN"},
                                           EvalCase{"NOT i = 10", "FALSE"}, EvalCase{"abc OR 0", "TRUE"},
                                           EvalCase{"zero_text OR 0", "TRUE"}, EvalCase{"empty OR 0", "FALSE"},
                                           EvalCase{"rzero OR 0", "FALSE"}, EvalCase{"missing", "NULL"},
                                           EvalCase{"mixed", "NULL"},  // names match exactly
                                           EvalCase{"(i = 10) = 1", "TRUE"}));

// NaN makes every equality and ordering false, and only != true; IN has no NaN member. A blob
// ranks above any text, and 'ab' < 'abc' shows that a prefix sorts first.
INSTANTIATE_TEST_SUITE_P(
    Comparisons, EvalTable,
    ::testing::Values(
        EvalCase{"t10 = ten", "TRUE"},                                    // column against column: text reads as 10
        EvalCase{"t007 = seven", "TRUE"}, EvalCase{"t007 = 7", "FALSE"},  // column against literal: compared as texts
        EvalCase{"7 = t007", "FALSE"}, EvalCase{"t50 = 5.0", "TRUE"}, EvalCase{"abc > 5", "TRUE"},
        EvalCase{"abc < 5", "FALSE"}, EvalCase{"i = '10'", "TRUE"}, EvalCase{"i = '+10'", "TRUE"},
        EvalCase{"i = '10.0'", "FALSE"}, EvalCase{"i < 'abc'", "TRUE"},  // numbers rank before texts
        EvalCase{"r = '1.5'", "TRUE"}, EvalCase{"r = '15e-1'", "TRUE"}, EvalCase{"r = '1.5x'", "FALSE"},
        EvalCase{"i <> 9", "TRUE"}, EvalCase{"i != 10", "FALSE"}, EvalCase{"i >= 10.0", "TRUE"},
        EvalCase{"i <= 9.99", "FALSE"}, EvalCase{"big = 9007199254740992.0", "FALSE"},
        EvalCase{"big > 9007199254740992.0", "TRUE"}, EvalCase{"nan = 1", "FALSE"}, EvalCase{"nan < 1", "FALSE"},
        EvalCase{"nan >= 1", "FALSE"}, EvalCase{"nan <= 1", "FALSE"}, EvalCase{"nan != 1", "TRUE"},
        EvalCase{"nan = nan", "FALSE"}, EvalCase{"nan IN (1, nan)", "FALSE"}, EvalCase{"b > 'zzz'", "TRUE"},
        EvalCase{"b = X'61FF'", "TRUE"}, EvalCase{"'abc' < 'abd'", "TRUE"}, EvalCase{"'ab' < 'abc'", "TRUE"}));

// IN yields UNKNOWN when nothing matches but the list holds NULL, and NOT IN keeps that UNKNOWN.
// LIKE folds ASCII case and matches numbers through their text ('1%', '1.5'). A non-text pattern
// is FALSE. DATETIME gives NULL for Null, blobs, bare integers without 'unixepoch', and for
// unknown, empty or non-text modifiers. 'unixepoch' truncates 1.9 to 1 second.
INSTANTIATE_TEST_SUITE_P(
    InLikeCoalesceDatetime, EvalTable,
    ::testing::Values(
        EvalCase{"i IN (1, NULL)", "UNKNOWN"}, EvalCase{"i IN (10, NULL)", "TRUE"}, EvalCase{"n IN (1)", "UNKNOWN"},
        EvalCase{"i IN (1, 2)", "FALSE"}, EvalCase{"i NOT IN (1, 2)", "TRUE"},
        EvalCase{"i NOT IN (1, NULL)", "UNKNOWN"}, EvalCase{"i IN ('10')", "TRUE"}, EvalCase{"t007 IN (7)", "TRUE"},
        EvalCase{"abc LIKE 'A%'", "TRUE"}, EvalCase{"abc LIKE '_b_'", "TRUE"}, EvalCase{"abc NOT LIKE 'x%'", "TRUE"},
        EvalCase{"n LIKE 'x'", "UNKNOWN"}, EvalCase{"n NOT LIKE 'x'", "UNKNOWN"}, EvalCase{"i LIKE '1%'", "TRUE"},
        EvalCase{"r LIKE '1.5'", "TRUE"}, EvalCase{"abc LIKE 5", "FALSE"}, EvalCase{"b LIKE 'a_'", "TRUE"},
        EvalCase{"b LIKE 'a___'", "FALSE"}, EvalCase{"COALESCE(n, 'd')", "'d'"}, EvalCase{"COALESCE(n, n)", "NULL"},
        EvalCase{"COALESCE(i, 'd')", "10"}, EvalCase{"DATETIME('2024-01-02T03:04:05Z')", "'2024-01-02 03:04:05'"},
        EvalCase{"DATETIME(n)", "NULL"}, EvalCase{"DATETIME(b)", "NULL"},
        EvalCase{"DATETIME(0, 'unixepoch')", "'1970-01-01 00:00:00'"}, EvalCase{"DATETIME(20240101)", "NULL"},
        EvalCase{"DATETIME('2024-03-01', 'localtime')", "'2024-03-01 00:00:00'"},
        EvalCase{"DATETIME('2024-03-01', 'utc', 'localtime')", "'2024-03-01 00:00:00'"},
        EvalCase{"DATETIME('2024-03-01', 'start of day')", "NULL"}, EvalCase{"DATETIME('2024-03-01', '')", "NULL"},
        EvalCase{"DATETIME('2024-03-01', 5)", "NULL"},
        EvalCase{"DATETIME('1700000000', 'unixepoch')", "'2023-11-14 22:13:20'"},
        EvalCase{"DATETIME(1.9, 'unixepoch')", "'1970-01-01 00:00:01'"},
        EvalCase{"DATETIME('abc', 'unixepoch')", "NULL"},
        EvalCase{"DATETIME('2024-01-01') = '2024-01-01 00:00:00'", "TRUE"}));

// Sixteen text items make the binder attach a lookup set, and fifteen do not. An Integer operand
// bypasses the set but must still find its match.
TEST(Eval, LookupSetServesTextsAndFallsBackForNumbers) {
    std::string list;
    // Builds "'1', '2', …, '16'"; only the first item lacks the leading comma.
    for (int k = 1; k <= 16; ++k) list += (k > 1 ? ", '" : "'") + std::to_string(k) + "'";
    Binder binder;
    Expr bound = *binder.bind(where_of("x IN (" + list + ")"));
    // The set exists only after binding; where_of alone never attaches one.
    ASSERT_TRUE(bound.as<expr::In>()->lookup);
    EXPECT_EQ(eval_predicate(bound, Row::from_pairs({{"x", text_value("16")}})), Truth::True);
    EXPECT_EQ(eval_predicate(bound, Row::from_pairs({{"x", text_value("17")}})), Truth::False);
    // An Integer operand compares item by item: '5' reads as 5.
    EXPECT_EQ(eval_predicate(bound, Row::from_pairs({{"x", int_value(5)}})), Truth::True);
    // Copies share the set.
    Expr copy = bound;
    // Copying a bound expression shares the set pointer rather than rebuilding it, which the
    // small-stack test relies on when it copies its bound tree.
    EXPECT_EQ(copy.as<expr::In>()->lookup.get(), bound.as<expr::In>()->lookup.get());
    // Fifteen texts, or a non-text item, get no set.
    Binder b2;
    // Cutting at the last comma drops '16' and leaves fifteen items, one too few for a set.
    EXPECT_FALSE(b2.bind(where_of("x IN (" + list.substr(0, list.rfind(',')) + ")"))->as<expr::In>()->lookup);
    Binder b3;
    // A trailing integer item disables the set even with sixteen texts present.
    EXPECT_FALSE(b3.bind(where_of("x IN (" + list + ", 17)"))->as<expr::In>()->lookup);
}

// DATETIME('x') evaluates to Null, and FALSE AND NULL is FALSE while TRUE OR NULL is TRUE.
// Evaluating both sides therefore gives the short-circuit answers.
TEST(Eval, OperandsAreAllEvaluatedWithoutShortCircuit) {
    // A malformed DATETIME on the right of a false AND still evaluates (to Null) harmlessly.
    EXPECT_EQ(eval_predicate(where_of("0 AND DATETIME('x')"), Row{}), Truth::False);
    EXPECT_EQ(eval_predicate(where_of("1 OR DATETIME('x')"), Row{}), Truth::True);
}

// The longest accepted chain, binding and evaluating on a thread with a small stack (some
// platforms give secondary threads 512 KiB): chains must not recurse per term.
TEST(Eval, LongestChainRunsOnASmallStack) {
    // Carries the outcome back from the thread. run is static so that it fits pthread_create's
    // plain function pointer.
    struct Job {
        std::string result;
        static void* run(void* arg) {
            auto* job = static_cast<Job*>(arg);
            std::string sql = "SELECT a FROM t WHERE ";
            // Forty nested parentheses around 1001 terms: each i not divisible by 3 adds "OR a =
            // ?" (667 placeholders), and every third adds "AND a IS NOT NULL".
            for (int i = 0; i < 40; ++i) sql += "(";
            sql += "a = 0";
            for (int i = 1; i <= 1000; ++i) sql += (i % 3 ? " OR a = ?" : " AND a IS NOT NULL");
            for (int i = 0; i < 40; ++i) sql += ")";
            auto stmt = parse(sql);
            // A parse failure is stored as the result, so the main thread's check shows the
            // parser's message instead of "true".
            if (!stmt) {
                job->result = stmt.error().render();
                return nullptr;
            }
            // Every value is 7, so each "a = ?" reads "a = 7". The row below holds a = 7, which
            // makes the whole chain true.
            Binder b(std::vector<Value>(1000, int_value(7)), std::nullopt);
            auto bound = b.bind(*std::get<SelectStmt>(*stmt).where_clause);
            // Copying the deep tree runs on the small stack too, together with parsing, binding
            // and evaluation.
            Expr copy = *bound;
            Truth t = eval_predicate(copy, Row::from_pairs({{"a", int_value(7)}}));
            job->result = t == Truth::True ? "true" : "not true";
            return nullptr;
        }
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#if defined(__SANITIZE_ADDRESS__)
    const size_t stack = 4096 * 1024;  // instrumented frames are several times larger
#else
    // Half of the 512 KiB that the comment above mentions, leaving a margin.
    const size_t stack = 256 * 1024;
#endif
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &Job::run, &job), 0);
    // The join must come before job.result is read; job lives in this frame, so it outlives the
    // thread.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result, "true");
}

struct LikeCase {
    std::string subject;
    std::string pattern;
    bool match;
};

class LikeTable : public ::testing::TestWithParam<LikeCase> {};

// Calls like_match directly with text on both sides, without parsing or coercion.
TEST_P(LikeTable, Match) {
    const auto& c = GetParam();
    EXPECT_EQ(like_match(text_value(c.subject), text_value(c.pattern)), c.match ? Truth::True : Truth::False)
        << c.subject << " LIKE " << c.pattern;
}

// LIKE has no escape character: in "a\_b" the backslash is literal, so "a_b" (three bytes) cannot
// match four pattern characters. Forty 'a's against six '%' checks a failing match with heavy
// backtracking. A two-byte é counts as one character, and É/é do not fold.
INSTANTIATE_TEST_SUITE_P(
    Cases, LikeTable,
    ::testing::Values(LikeCase{"ABC", "a%", true}, LikeCase{"aXbXc", "a%b%c", true}, LikeCase{"abcabd", "%abd", true},
                      LikeCase{"mississippi", "%iss%ppi", true}, LikeCase{"mississippi", "%iss%ipi", false},
                      LikeCase{"ab", "a%%", true}, LikeCase{"", "%", true}, LikeCase{"", "%%", true},
                      LikeCase{"", "", true}, LikeCase{"", "_", false}, LikeCase{"a", "", false},
                      LikeCase{"a\xC3\xA9"
                               "c",
                               "a_c", true},
                      LikeCase{"a\xC3\xA9"
                               "c",
                               "a__c", false},
                      LikeCase{"\xC3\x89", "\xC3\xA9", false},  // no folding beyond ASCII
                      LikeCase{"100%", "100%", true}, LikeCase{"a_b", "a\\_b", false},
                      LikeCase{std::string(40, 'a'), "%a%a%a%a%a%a%b", false},
                      LikeCase{std::string(40, 'a') + "b", "%a%a%a%a%a%a%b", true},
                      // '_' and '%' count characters, not bytes.
                      LikeCase{"\u00e9", "_", true}, LikeCase{"\u00e9", "__", false},
                      LikeCase{"\u65e5\u672c", "_\u672c", true}, LikeCase{"x\U0001F600y", "x_y", true},
                      LikeCase{"\u00e9\u00e9b", "%\u00e9b", true}, LikeCase{"\u00c9", "\u00e9", false}));

// A non-text pattern gives FALSE even when its text would match. Null on either side gives
// UNKNOWN. A real subject matches through its text "2.0".
TEST(Like, NonTextPatternIsFalseAndNullIsUnknown) {
    EXPECT_EQ(like_match(text_value("5"), int_value(5)), Truth::False);
    EXPECT_EQ(like_match(null_value(), int_value(5)), Truth::Unknown);
    EXPECT_EQ(like_match(text_value("x"), null_value()), Truth::Unknown);
    EXPECT_EQ(like_match(real_value(2.0), text_value("2.0")), Truth::True);
}

// parse_datetime's empty result is mapped to "" by value_or, so "" means rejected.
struct DtCase {
    std::string text;
    std::string expected;  // "" for nothing
};

class ParseDatetime : public ::testing::TestWithParam<DtCase> {};

TEST_P(ParseDatetime, Normalises) {
    auto r = parse_datetime(GetParam().text);
    EXPECT_EQ(r.value_or(""), GetParam().expected) << GetParam().text;
}

// Offsets are subtracted to reach UTC, rolling days, months and leap years. +99:99 is taken as
// 100h39m, so 2024-01-01 12:00 minus 4 days 4:39 gives 2023-12-28 07:21. Offsets of one or three
// digits are rejected. Days are checked against 31 only (02-31 passes). Fractions are truncated.
// Unicode spaces are trimmed. Hour 24 and minute 60 fail. Year 0 minus 30 minutes renders as
// "-001".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDatetime,
    ::testing::Values(
        DtCase{"2024-01-02T03:04:05Z", "2024-01-02 03:04:05"}, DtCase{"2024-01-02 23:30+01:00", "2024-01-02 22:30:00"},
        DtCase{"2024-01-01 00:30+01:00", "2023-12-31 23:30:00"},
        DtCase{"2023-12-31 23:30-01:00", "2024-01-01 00:30:00"}, DtCase{"2024-02-28 23:00-0200", "2024-02-29 01:00:00"},
        DtCase{"2023-02-28 23:00-02", "2023-03-01 01:00:00"}, DtCase{"2024-03-01 00:00+00:01", "2024-02-29 23:59:00"},
        DtCase{"2024-01-01 12:00+99:99", "2023-12-28 07:21:00"}, DtCase{"2024-01-01 12:00+1", ""},
        DtCase{"2024-01-01 12:00+123", ""}, DtCase{"2024-01-01 12:00+00:00", "2024-01-01 12:00:00"},
        DtCase{"2024-13-01", ""}, DtCase{"2024-00-01", ""}, DtCase{"2024-01-32", ""},
        DtCase{"2024-02-31", "2024-02-31 00:00:00"}, DtCase{"  2024-1-2 3:4:5.999  ", "2024-01-02 03:04:05"},
        DtCase{"\u30002024-01-02\u3000", "2024-01-02 00:00:00"},
        DtCase{"\u2028\u00852024-01-02 \u2029", "2024-01-02 00:00:00"}, DtCase{"2024-01-02\xFF", ""},
        DtCase{"\xE3\x80", ""}, DtCase{"2024-01-02t10:11", "2024-01-02 10:11:00"},
        DtCase{"+2024-+01-+02", "2024-01-02 00:00:00"}, DtCase{"24-01-02", "0024-01-02 00:00:00"},
        DtCase{"2024-01-02 24:00", ""}, DtCase{"2024-01-02 10:60", ""}, DtCase{"2024-01-02 10", ""},
        DtCase{"2024-01-02 1:2:3:4", ""}, DtCase{"2024/01/02", ""}, DtCase{"", ""}, DtCase{"   ", ""},
        DtCase{"2024-01-02 -05:00", "2024-01-02 05:00:00"}, DtCase{"0000-01-01 00:30+01:00", "-001-12-31 23:30:00"},
        DtCase{"20240101", ""}));

// Epoch conversion covers negative seconds, the leap day 2000-02-29 and years 1 and 9999. The
// int64 extremes must still produce some text.
TEST(Datetime, UnixEpochAndNow) {
    EXPECT_EQ(datetime_from_unix_epoch(0), "1970-01-01 00:00:00");
    EXPECT_EQ(datetime_from_unix_epoch(-1), "1969-12-31 23:59:59");
    EXPECT_EQ(show(datetime_with_modifiers(int_value(-1), {"unixepoch"})), "'1969-12-31 23:59:59'");
    // Both the value and the modifier are trimmed, and the modifier is matched without regard to
    // case.
    EXPECT_EQ(show(datetime_with_modifiers(text_value(" -86400 "), {" UnixEpoch "})), "'1969-12-31 00:00:00'");
    EXPECT_EQ(datetime_from_unix_epoch(951782400), "2000-02-29 00:00:00");
    EXPECT_EQ(datetime_from_unix_epoch(-62135596800), "0001-01-01 00:00:00");
    EXPECT_EQ(datetime_from_unix_epoch(253402300799), "9999-12-31 23:59:59");
    // Extremes must not overflow.
    EXPECT_FALSE(datetime_from_unix_epoch(std::numeric_limits<std::int64_t>::max()).empty());
    EXPECT_FALSE(datetime_from_unix_epoch(std::numeric_limits<std::int64_t>::min()).empty());

    // Pins 'now' to 1700000000, the same instant the table case with '1700000000' prints.
    set_datetime_clock_for_tests(1700000000);
    EXPECT_EQ(show(datetime_scalar(text_value(" NOW "))), "'2023-11-14 22:13:20'");
    EXPECT_EQ(show(datetime_with_modifiers(text_value("now"), {"localtime"})), "'2023-11-14 22:13:20'");
    // 'now' read as seconds is unreadable, so the result falls back to the scalar form.
    EXPECT_EQ(show(datetime_with_modifiers(text_value("now"), {"unixepoch"})), "'2023-11-14 22:13:20'");
    // Restores the real clock so later tests do not see the pinned time.
    set_datetime_clock_for_tests(std::nullopt);
    // A real number is not read as a date by the scalar form.
    EXPECT_EQ(show(datetime_scalar(real_value(2024.5))), "NULL");
}

// ---- binding ---------------------------------------------------------------------------

std::string bind_outcome(const std::string& predicate, std::vector<Value> positional,
                         std::optional<Binder::NamedMap> named) {
    // Binds the predicate and returns either describe()'s prefix form or the error text; every
    // failure must be of the Binding kind.
    Binder b(std::move(positional), std::move(named));
    auto r = b.bind(where_of(predicate));
    if (!r) {
        EXPECT_EQ(r.error().kind(), EngineError::Kind::Binding);
        return "error: " + r.error().render();
    }
    return describe(*r);
}

TEST(Binder, ParametersAndErrors) {
    Binder::NamedMap named{{"a", int_value(1)}, {"b", text_value("x")}};
    EXPECT_EQ(bind_outcome("x = ? AND y = ?", {int_value(1), text_value("s")}, std::nullopt),
              "(AND (= x 1) (= y 's'))");
    EXPECT_EQ(bind_outcome("x = ? AND y = ?", {int_value(1)}, std::nullopt),
              "error: Incorrect number of bindings supplied: too few parameters for '?' placeholders");
    // The list binds before the operand.
    EXPECT_EQ(bind_outcome("? IN (?, ?)", {int_value(1), int_value(2), int_value(3)}, std::nullopt), "(IN 3 [ 1 2 ])");
    // A named placeholder may repeat, and each use binds the same value.
    EXPECT_EQ(bind_outcome("x = :a OR y = :a OR z = :b", {}, named), "(OR (OR (= x 1) (= y 1)) (= z 'x'))");
    // Mixing is rejected in either order of appearance, as the next case shows.
    EXPECT_EQ(bind_outcome("x = :a AND y = ?", {int_value(1)}, named),
              "error: cannot mix named (:name) and positional (?) parameters in one statement");
    EXPECT_EQ(bind_outcome("x = ? AND y = :a", {int_value(1)}, named),
              "error: cannot mix named (:name) and positional (?) parameters in one statement");
    EXPECT_EQ(bind_outcome("x = :zz", {}, named), "error: no value supplied for named parameter \"zz\"");
    // A :name placeholder with no named map at all gets its own message, distinct from a missing
    // key.
    EXPECT_EQ(bind_outcome("x = :zz", {int_value(1)}, std::nullopt),
              "error: a :name placeholder requires a dict param (none supplied for \"zz\")");
    // Placeholders inside function arguments bind left to right: 1 and 2 go to COALESCE, then 3
    // and 'unixepoch' to DATETIME.
    EXPECT_EQ(bind_outcome("COALESCE(?, ?) = DATETIME(?, ?) OR x IS NOT NULL",
                           {int_value(1), int_value(2), int_value(3), text_value("unixepoch")}, std::nullopt),
              "(OR (= (COALESCE 1 2) (datetime 3 'unixepoch')) (NOTNULL x))");
}

TEST(Binder, ResolveLimit) {
    // Resolves "LIMIT ?" from the given positional values. Reals truncate toward zero (2.9 → 2,
    // -2.9 → -2) and 1e300 saturates at the int64 maximum. A text must be a plain integer, so " 7"
    // and "7.5" give no limit. Null and an empty list also give none.
    auto limit = [](std::vector<Value> values) {
        Binder b(std::move(values), std::nullopt);
        return *b.resolve_limit(std::nullopt, true);
    };
    EXPECT_EQ(limit({int_value(5)}), 5);
    EXPECT_EQ(limit({real_value(2.9)}), 2);
    EXPECT_EQ(limit({real_value(-2.9)}), -2);
    EXPECT_EQ(limit({real_value(1e300)}), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(limit({text_value("-7")}), -7);
    EXPECT_EQ(limit({text_value(" 7")}), std::nullopt);
    EXPECT_EQ(limit({text_value("7.5")}), std::nullopt);
    EXPECT_EQ(limit({null_value()}), std::nullopt);
    EXPECT_EQ(limit({}), std::nullopt);
    Binder b;
    // A literal limit with the placeholder flag off consumes no positional value.
    EXPECT_EQ(*b.resolve_limit(3, false), 3);
    EXPECT_FALSE(b.used_positional());
    // After WHERE has bound a named parameter, a positional LIMIT fails with a Binding error, as
    // mixing does in WHERE.
    Binder named({int_value(1)}, Binder::NamedMap{{"a", int_value(1)}});
    ASSERT_TRUE(named.bind(where_of("x = :a")));
    auto r = named.resolve_limit(std::nullopt, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Binding);
}

}  // namespace

namespace {

// A comparison of a column with a literal, tested on the column's value alone, says what
// the evaluation of a row holding that value says: coercions, the text rule for numeric
// literals, NaN and Null included.
TEST(ColumnComparison, AgreesWithTheRowEvaluation) {
    // Every value kind, including NaN, Null, a numeric-looking blob and padded numeric texts, is
    // tried against every literal, both operand orders and every comparison operator.
    const std::vector<Value> values = {
        null_value(),     int_value(7),      int_value(-1),     real_value(7.0),   real_value(std::nan("")),
        text_value("7"),  text_value("7.0"), text_value("007"), text_value("abc"), text_value(""),
        blob_value({'7'})};
    const std::vector<std::string> literals = {"7", "7.0", "'7'", "'abc'", "''", "NULL", "2.5"};
    for (const char* op : {"=", "==", "!=", "<>", "<", "<=", ">", ">="}) {
        for (const auto& lit : literals) {
            for (const bool column_first : {true, false}) {
                const std::string predicate = column_first ? "c " + std::string(op) + " " + lit
                                                           : lit + " " + std::string(op) + " c";
                const Expr where = where_of(predicate);
                const auto compare = column_comparison(where);
                ASSERT_TRUE(compare) << predicate;
                EXPECT_EQ(compare->column, "c");
                for (const Value& v : values) {
                    const bool evaluated = eval_predicate(where, Row::from_pairs({{"c", v}})) == Truth::True;
                    EXPECT_EQ(compare->holds(v), evaluated) << predicate << " on " << debug_string(v);
                    // The text-only path is checked only where it applies: a text literal and a
                    // text value.
                    if (compare->text_literal() && v.is_text()) {
                        EXPECT_EQ(compare->holds_text(v.as_text()), evaluated)
                            << predicate << " on " << debug_string(v);
                    }
                }
            }
        }
    }
    // Shapes other than one column compared with one literal yield no column comparison.
    for (const char* other : {"c LIKE 'a%'", "c = 1 AND c = 2", "c = d", "1 = 1", "c IS NULL", "c IN (1, 2)"}) {
        EXPECT_FALSE(column_comparison(where_of(other))) << other;
    }
}

}  // namespace
