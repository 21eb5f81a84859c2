/*
 * Builds the catalogue's name and evaluator tables from the X-macro lists in ops.hpp and answers
 * lookups by code or by text name. Reductions and comparisons get two plain string arrays each,
 * one per macro field, indexed by enum code. Unary and binary operations get full OpInfo rows
 * whose code is the enum value, so a row's index equals its code. Lookups by code check the range
 * and stop with an internal error outside the catalogue; lookups by name scan the rows in order.
 */
#include "graph/ops.hpp"

#include <cmath>

#include "graph/error.hpp"
#include "graph/semantics.hpp"
#include "math/elementary.hpp"

namespace vantu {

namespace {

// Stringizes each row's first field in row order, so kReduceVariants[1] is "Product", the variant
// of code 1.
#define VANTU_VARIANT(name, ...) #name,
constexpr std::string_view kReduceVariants[] = {VANTU_REDUCE_OPS(VANTU_VARIANT)};
constexpr std::string_view kCmpVariants[] = {VANTU_CMP_OPS(VANTU_VARIANT)};
#undef VANTU_VARIANT

// Keeps each row's second field instead: the text name of a reduction or the symbol of a
// comparison.
#define VANTU_SECOND(name, second, ...) second,
constexpr std::string_view kReduceTexts[] = {VANTU_REDUCE_OPS(VANTU_SECOND)};
constexpr std::string_view kCmpSymbols[] = {VANTU_CMP_OPS(VANTU_SECOND)};
#undef VANTU_SECOND

// The evaluators by their C names: the system's own elementary functions
// (src/math, which gives the same bits on every CPU and architecture) for
// the C math functions, the C library only for the exact ones (floor, ceil,
// trunc, round, fabs), and the program's own definitions.
using Fn1 = double (*)(double);
using Fn2 = double (*)(double, double);

}  // namespace

namespace evaluators {
using namespace vantu::math;
using vantu::vantu_digamma, vantu::vantu_exp, vantu::vantu_ln, vantu::vantu_polygamma, vantu::vantu_rand_uniform,
    vantu::vantu_sign, vantu::vantu_sqrt, vantu::vantu_trigamma;
using ::ceil, ::fabs, ::floor, ::round, ::trunc;
}  // namespace evaluators

namespace {

// A code below `count`, or an internal error naming the table.
std::size_t checked(int code, int count, const char* what) {
    // Guards the plain string arrays, which, unlike op_info, do no range check of their own.
    if (code < 0 || code >= count) fail_op_code(what);
    return static_cast<std::size_t>(code);
}

}  // namespace

// The cast to Fn1 selects the one-argument overload of names such as sin brought into evaluators;
// eval2 stays null in unary rows.
#define VANTU_UNARY_ROW(name, text, fn, deriv, native, ufunc)                                             \
    {#name, text, #fn, static_cast<std::uint8_t>(UnaryOp::name), 1, static_cast<Fn1>(evaluators::fn), nullptr, Deriv::deriv, \
     Native::native, ufunc},
const OpInfo kUnaryTable[kUnaryOps] = {VANTU_UNARY_OPS(VANTU_UNARY_ROW)};
#undef VANTU_UNARY_ROW

#define VANTU_BINARY_ROW(name, text, fn, deriv, native, ufunc)                                             \
    {#name, text, #fn, static_cast<std::uint8_t>(BinaryOp::name), 2, nullptr, static_cast<Fn2>(evaluators::fn), Deriv::deriv, \
     Native::native, ufunc},
const OpInfo kBinaryTable[kBinaryOps] = {VANTU_BINARY_OPS(VANTU_BINARY_ROW)};
#undef VANTU_BINARY_ROW

void fail_op_code(const char* what) { fail(what); }

// Returns the first row whose text matches exactly, for example "ln" gives UnaryOp::Ln; an unknown
// name gives nullopt.
std::optional<UnaryOp> unary_by_name(std::string_view text) {
    for (const OpInfo& row : kUnaryTable)
        if (row.text == text) return static_cast<UnaryOp>(row.code);
    return std::nullopt;
}

std::optional<BinaryOp> binary_by_name(std::string_view text) {
    for (const OpInfo& row : kBinaryTable)
        if (row.text == text) return static_cast<BinaryOp>(row.code);
    return std::nullopt;
}

std::string_view variant_name(ReduceOp op) {
    return kReduceVariants[checked(static_cast<int>(op), kReduceOps, "reduction code in the catalogue")];
}
std::string_view variant_name(UnaryOp op) { return op_info(op).variant; }
std::string_view variant_name(BinaryOp op) { return op_info(op).variant; }
std::string_view variant_name(CmpOp op) {
    return kCmpVariants[checked(static_cast<int>(op), kCmpOps, "comparison code in the catalogue")];
}
std::string_view text_name(ReduceOp op) {
    return kReduceTexts[checked(static_cast<int>(op), kReduceOps, "reduction code in the catalogue")];
}
std::string_view text_name(UnaryOp op) { return op_info(op).text; }
std::string_view text_name(BinaryOp op) { return op_info(op).text; }
std::string_view cmp_symbol(CmpOp op) {
    return kCmpSymbols[checked(static_cast<int>(op), kCmpOps, "comparison code in the catalogue")];
}
// The stringized evaluator name, e.g. "fabs" for Abs and "vantu_exp" for Exp.
std::string_view extern_name(UnaryOp op) { return op_info(op).extern_name; }
std::string_view extern_name(BinaryOp op) { return op_info(op).extern_name; }

}  // namespace vantu
