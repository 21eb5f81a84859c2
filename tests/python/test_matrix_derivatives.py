"""Derivatives through matrix products, dot products and solves.

The derivative of a dot product is built as dot products again, so the
derivatives of matrix code lower to Gemv/Gemm kernels and grow with the size
of the matrices, not with the number of scalar products. Values are checked
against closed forms, central differences, and the same functions written
with scalar products only (whose derivatives hold no dot products).
"""

import numpy
import pytest

import _vantu
import vantu
from test_derivatives import fd_jacobian

N = 5
RNG = numpy.random.default_rng(7)
A = RNG.normal(size=(N, N)) / N
B = RNG.normal(size=(N, N)) / N
C = RNG.normal(size=(N, N)) + 4.0 * numpy.eye(N)
X0 = RNG.normal(size=N)


def scalar_matmul(a, b):
    """a @ b as sums of scalar products: no dot product in the graph."""
    a2 = a.reshape(a.shape[0], -1)
    b2 = b.reshape(b.shape[0], -1)
    out = numpy.empty((a2.shape[0], b2.shape[1]), dtype=object)
    for i in range(a2.shape[0]):
        for j in range(b2.shape[1]):
            out[i, j] = (a2[i, :] * b2[:, j]).sum()
    return out.reshape(a.shape[:-1] + b.shape[1:])


def matmul(a, b):
    return a @ b


# Each case: fn(x, mm), with mm the matrix product to use, and its Jacobian
# in closed form.
def two_layers(x, mm):
    return mm(A, numpy.tanh(mm(B, x)))


def two_layers_jac(x):
    u = B @ x
    return A @ ((1.0 - numpy.tanh(u) ** 2)[:, None] * B)


def input_matrix(x, mm):
    # M(x) = outer(x, sin x) + C, applied to x.
    m = numpy.outer(x, numpy.sin(x)) + C
    return mm(m, x)


def input_matrix_jac(x):
    s = numpy.sin(x) @ x
    return s * numpy.eye(N) + numpy.outer(x, numpy.cos(x) * x + numpy.sin(x)) + C


def solve_chain(x, mm):
    # y = K(x)^-1 B x with K = C + diag(x^2); a scalar and a matrix path meet.
    k = C + numpy.diag(x * x)
    y = numpy.linalg.solve(k, mm(B, x))
    return mm(A, y) * x[0] + numpy.tanh(x)


def solve_chain_jac(x):
    k = C + numpy.diag(x * x)
    y = numpy.linalg.solve(k, B @ x)
    dy = numpy.linalg.solve(k, B - numpy.diag(2.0 * x * y))
    j = x[0] * (A @ dy) + numpy.diag(1.0 - numpy.tanh(x) ** 2)
    j[:, 0] += A @ y
    return j


def dot_loss(x, mm):
    # A scalar: a tanh layer with an input-dependent matrix, then a dot product.
    h = numpy.tanh(mm(A * x[1], x) + x)
    return numpy.dot(h, mm(B, h)) + x[2] * x[3]


def dot_loss_jac(x):
    u = (A * x[1]) @ x + x
    h = numpy.tanh(u)
    du = x[1] * A + numpy.eye(N)
    du[:, 1] += A @ x
    dh = (1.0 - h * h)[:, None] * du
    g = (B + B.T) @ h @ dh
    g[2] += x[3]
    g[3] += x[2]
    return g


CASES = [
    (two_layers, two_layers_jac),
    (input_matrix, input_matrix_jac),
    (solve_chain, solve_chain_jac),
    (dot_loss, dot_loss_jac),
]
IDS = [f.__name__ for f, _ in CASES]


def jacobian(fn, mm, x, native=False):
    return numpy.asarray(vantu.jacobian(lambda v: fn(v, mm), native=native)(x), dtype=float)


@pytest.mark.parametrize("fn, closed", CASES, ids=IDS)
def test_jacobians_against_closed_forms_differences_and_scalar_products(fn, closed):
    got = jacobian(fn, matmul, X0)
    numpy.testing.assert_allclose(got, closed(X0), rtol=1e-12, atol=1e-13)
    numpy.testing.assert_allclose(got, fd_jacobian(lambda v: fn(v, matmul), X0), rtol=1e-6, atol=1e-8)
    # The same function without dot products differs only in the summation
    # order.
    numpy.testing.assert_allclose(got, jacobian(fn, scalar_matmul, X0), rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("fn, closed", CASES, ids=IDS)
def test_interpreter_and_native_agree_bit_for_bit(fn, closed):
    interpreted = jacobian(fn, matmul, X0)
    assert jacobian(fn, matmul, X0, native=True).tobytes() == interpreted.tobytes()


@pytest.mark.parametrize("fn", [dot_loss, lambda x, mm: numpy.dot(x, mm(A, numpy.tanh(mm(B, x))))],
                         ids=["dot_loss", "quadratic_form"])
def test_hessians_through_products(fn):
    gradient = vantu.grad(lambda v: fn(v, matmul), native=False)
    hess = numpy.asarray(vantu.hessian(lambda v: fn(v, matmul), native=False)(X0), dtype=float)
    numpy.testing.assert_allclose(hess, hess.T, rtol=0, atol=0)
    numpy.testing.assert_allclose(hess, fd_jacobian(lambda v: numpy.asarray(gradient(v)), X0), rtol=1e-6, atol=1e-8)
    scalar = numpy.asarray(vantu.hessian(lambda v: fn(v, scalar_matmul), native=False)(X0), dtype=float)
    numpy.testing.assert_allclose(hess, scalar, rtol=1e-12, atol=1e-14)


def dense_jacobian_program(n):
    rng = numpy.random.default_rng(n)
    a, b = rng.normal(size=(n, n)), rng.normal(size=(n, n))
    s = _vantu.Scope()
    x = [s.input() for _ in range(n)]
    u = _vantu.matmul(list(b.flat), x, 1)
    y = _vantu.matmul(list(a.flat), [t.tanh() for t in u], 1)
    return s.jacobian(y), a, b


def test_dense_jacobian_grows_with_the_matrix_size():
    p32, p64 = dense_jacobian_program(32)[0], dense_jacobian_program(64)[0]
    assert 3.0 < p64.n_ops / p32.n_ops < 5.0
    assert "Gemm(" in p64.dump()


def test_dense_jacobian_program_values():
    p, a, b = dense_jacobian_program(32)
    x = numpy.linspace(-1.0, 1.0, 32)
    u = b @ x
    expected = a @ ((1.0 - numpy.tanh(u) ** 2)[:, None] * b)
    got = numpy.array(p.eval(*x)).reshape(32, 32)
    numpy.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


def mlp(width, n_in=8):
    """A two-layer tanh network's loss in its input, and its gradient in closed form."""
    rng = numpy.random.default_rng(width)
    w1 = rng.normal(size=(width, n_in)) / numpy.sqrt(n_in)
    w2 = rng.normal(size=(width, width)) / numpy.sqrt(width)
    w3 = rng.normal(size=width) / numpy.sqrt(width)

    def loss(v):
        return numpy.tanh(w2 @ numpy.tanh(w1 @ v)) @ w3

    def gradient(v):
        h1 = numpy.tanh(w1 @ v)
        h2 = numpy.tanh(w2 @ h1)
        return w1.T @ ((1.0 - h1 * h1) * (w2.T @ ((1.0 - h2 * h2) * w3)))

    return loss, gradient


def count_kind(listing, kind):
    return sum(1 for line in listing.splitlines() if line.split("<- ", 1)[-1].startswith(kind + "("))


def test_mlp_gradient_reads_its_weights_in_place():
    # The weight matrices are read where the program stores them, in the
    # forward and the transposed backward products alike, so the program
    # grows with the layer width rather than with its square.
    sizes = {}
    for width in (32, 64):
        loss, gradient = mlp(width)
        x = numpy.linspace(-1.0, 1.0, 8)
        program = vantu.grad(loss).program(x)
        listing = program.dump()
        # Constants left as loads: the output weights, one per unit, and a few more.
        assert count_kind(listing, "Const") <= width + 4
        assert count_kind(listing, "Gemv") + count_kind(listing, "Gemm") >= 3
        assert program.n_ops < 12 * width
        sizes[width] = program.n_ops
        numpy.testing.assert_allclose(program.eval(*x), gradient(x), rtol=1e-12, atol=1e-14)
    assert sizes[64] / sizes[32] < 2.5


def test_constant_matrix_programs_agree_everywhere_bit_for_bit():
    # Interpreter, native code, native batches (lane code) and a program
    # rebuilt from its bytes: the same bits from the weights read in place.
    loss, _ = mlp(40)
    rows = numpy.random.default_rng(5).normal(size=(7, 8))
    program = vantu.grad(loss).program(rows[0])
    want = numpy.array([program.eval(*r) for r in rows])
    reloaded = _vantu.Program.from_bytes(program.to_bytes())
    assert reloaded.dump() == program.dump()
    native = _vantu.Program.from_bytes(program.to_bytes())
    native.compile_native()
    for p in (program, reloaded, native):
        assert numpy.array([p.eval(*r) for r in rows]).tobytes() == want.tobytes()
        assert numpy.asarray(p.eval_many(rows)).tobytes() == want.tobytes()
