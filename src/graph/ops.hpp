// The operation catalogue: every elementwise and reducing operation a traced
// expression can hold, one row each. A unary or binary row gives:
//   Variant   the enum member and the tape listing's name;
//   "text"    the name in expression text and the tracer method's name;
//   function  what evaluates it, and its extern name: `vantu_*` are the
//             program's own definitions in semantics.cpp, the rest C math
//             functions;
//   Deriv     Rule: autodiff/rules.cpp has its derivative; Zero: piecewise
//             constant (or not meant to be differentiated), the derivative
//             is structurally zero;
//   Native    how native code may reach it: Inline (a candidate for inline
//             code; each target's own table says which it inlines), Own (a
//             host function of its own), Row (the shared host function,
//             called with the row);
//   "ufunc"   the numpy ufunc that traced arrays route to it (also a tracer
//             method name), "" if there is none.
// Everything else that needs per-operation data reads these rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantu {

// X(Variant, "text")
#define VANTU_REDUCE_OPS(X) \
    X(Sum, "sum")           \
    X(Product, "prod")      \
    X(Min, "min")           \
    X(Max, "max")

// X(Variant, "text", function, Deriv, Native, "ufunc")
#define VANTU_UNARY_OPS(X)                                                   \
    X(Exp, "exp", vantu_exp, Rule, Own, "exp")                               \
    X(Ln, "ln", vantu_ln, Rule, Own, "log")                                  \
    X(Sqrt, "sqrt", vantu_sqrt, Rule, Inline, "sqrt")                        \
    X(Sin, "sin", sin, Rule, Own, "sin")                                     \
    X(Cos, "cos", cos, Rule, Own, "cos")                                     \
    X(Sinh, "sinh", sinh, Rule, Own, "sinh")                                 \
    X(Cosh, "cosh", cosh, Rule, Own, "cosh")                                 \
    X(Tanh, "tanh", tanh, Rule, Own, "tanh")                                 \
    X(Atan, "atan", atan, Rule, Own, "arctan")                               \
    X(Floor, "floor", floor, Zero, Inline, "floor")                          \
    X(Tan, "tan", tan, Rule, Row, "tan")                                     \
    X(Log10, "log10", log10, Rule, Row, "log10")                             \
    X(Log2, "log2", log2, Rule, Row, "log2")                                 \
    X(Log1p, "log1p", log1p, Rule, Row, "log1p")                             \
    X(Expm1, "expm1", expm1, Rule, Row, "expm1")                             \
    X(Cbrt, "cbrt", cbrt, Rule, Row, "cbrt")                                 \
    X(Abs, "abs", fabs, Rule, Inline, "absolute")                            \
    X(Sign, "sign", vantu_sign, Zero, Inline, "sign")                        \
    X(Ceil, "ceil", ceil, Zero, Inline, "ceil")                              \
    X(Round, "round", round, Zero, Row, "")                                    \
    X(Trunc, "trunc", trunc, Zero, Inline, "trunc")                          \
    X(Asin, "asin", asin, Rule, Row, "arcsin")                               \
    X(Acos, "acos", acos, Rule, Row, "arccos")                               \
    X(Asinh, "asinh", asinh, Rule, Row, "arcsinh")                           \
    X(Acosh, "acosh", acosh, Rule, Row, "arccosh")                           \
    X(Atanh, "atanh", atanh, Rule, Row, "arctanh")                           \
    X(Erf, "erf", erf, Rule, Row, "")                                        \
    X(Erfc, "erfc", erfc, Rule, Row, "")                                     \
    X(Lgamma, "lgamma", lgamma, Rule, Row, "")                               \
    X(Tgamma, "tgamma", tgamma, Rule, Row, "")                               \
    X(Digamma, "digamma", vantu_digamma, Rule, Row, "")                      \
    X(Trigamma, "trigamma", vantu_trigamma, Rule, Row, "")                   \
    X(RandUniform, "rand_uniform", vantu_rand_uniform, Zero, Row, "")

// Polygamma(n, x) is the polygamma function of order n (a non-negative
// integer) at x; orders 0 and 1 are digamma and trigamma.
#define VANTU_BINARY_OPS(X)                                   \
    X(Powf, "powf", pow, Rule, Row, "power")                  \
    X(Mod, "mod", fmod, Rule, Row, "fmod")                    \
    X(Atan2, "atan2", atan2, Rule, Row, "arctan2")            \
    X(Hypot, "hypot", hypot, Rule, Row, "hypot")              \
    X(Polygamma, "polygamma", vantu_polygamma, Rule, Row, "")

// X(Variant, "symbol")
#define VANTU_CMP_OPS(X) \
    X(Gt, ">")           \
    X(Ge, ">=")          \
    X(Lt, "<")           \
    X(Le, "<=")          \
    X(Eq, "==")          \
    X(Ne, "!=")

#define VANTU_ENUM_MEMBER(name, ...) name,

enum class ReduceOp : std::uint8_t { VANTU_REDUCE_OPS(VANTU_ENUM_MEMBER) };
enum class UnaryOp : std::uint8_t { VANTU_UNARY_OPS(VANTU_ENUM_MEMBER) };
enum class BinaryOp : std::uint8_t { VANTU_BINARY_OPS(VANTU_ENUM_MEMBER) };
enum class CmpOp : std::uint8_t { VANTU_CMP_OPS(VANTU_ENUM_MEMBER) };

#undef VANTU_ENUM_MEMBER

#define VANTU_COUNT_ONE(...) +1
inline constexpr int kReduceOps = 0 VANTU_REDUCE_OPS(VANTU_COUNT_ONE);
inline constexpr int kUnaryOps = 0 VANTU_UNARY_OPS(VANTU_COUNT_ONE);
inline constexpr int kBinaryOps = 0 VANTU_BINARY_OPS(VANTU_COUNT_ONE);
inline constexpr int kCmpOps = 0 VANTU_CMP_OPS(VANTU_COUNT_ONE);
#undef VANTU_COUNT_ONE

static_assert(kUnaryOps == 33 && kBinaryOps == 5 && kReduceOps == 4 && kCmpOps == 6);

// How the derivative of an operation is found (see the table above).
enum class Deriv : std::uint8_t { Rule, Zero };
// How native code may reach an operation (see the table above).
enum class Native : std::uint8_t { Inline, Own, Row };

// One row of the unary or binary table. `code` equals the row's index.
struct OpInfo {
    std::string_view variant;
    std::string_view text;
    std::string_view extern_name;
    std::uint8_t code;
    std::uint8_t arity;  // 1 or 2
    double (*eval1)(double);          // unary rows
    double (*eval2)(double, double);  // binary rows
    Deriv deriv;
    Native native;
    std::string_view ufunc;
};

// The 33 unary rows in code order, then the 5 binary rows in code order.
extern const OpInfo kUnaryTable[kUnaryOps];
extern const OpInfo kBinaryTable[kBinaryOps];

// Stops with an internal error naming the table a code is not in.
[[noreturn, gnu::cold]] void fail_op_code(const char* what);

// The row of an operation; a code outside the catalogue stops with an
// internal error ("unary operation code in the catalogue" and so on).
// Inline: the interpreter reaches every evaluator through here.
inline const OpInfo& op_info(UnaryOp op) {
    const auto i = static_cast<unsigned>(op);
    if (i >= static_cast<unsigned>(kUnaryOps)) [[unlikely]]
        fail_op_code("unary operation code in the catalogue");
    return kUnaryTable[i];
}
inline const OpInfo& op_info(BinaryOp op) {
    const auto i = static_cast<unsigned>(op);
    if (i >= static_cast<unsigned>(kBinaryOps)) [[unlikely]]
        fail_op_code("binary operation code in the catalogue");
    return kBinaryTable[i];
}

// Exact, case-sensitive lookup of a text name.
std::optional<UnaryOp> unary_by_name(std::string_view text);
std::optional<BinaryOp> binary_by_name(std::string_view text);

// Variant names (tape listing), text names (expression text). A code
// outside the catalogue stops with an internal error.
std::string_view variant_name(ReduceOp op);
std::string_view variant_name(UnaryOp op);
std::string_view variant_name(BinaryOp op);
std::string_view variant_name(CmpOp op);
std::string_view text_name(ReduceOp op);
std::string_view text_name(UnaryOp op);
std::string_view text_name(BinaryOp op);
std::string_view cmp_symbol(CmpOp op);
std::string_view extern_name(UnaryOp op);
std::string_view extern_name(BinaryOp op);

}  // namespace vantu
