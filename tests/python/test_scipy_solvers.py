"""Sparse derivatives fed to SciPy's solvers: the same solutions as with
finite differences, in fewer function evaluations."""

import numpy
import pytest

import vantu

scipy = pytest.importorskip("scipy")
from scipy import integrate, optimize, sparse  # noqa: E402


def test_conversion_to_scipy_formats():
    h = vantu.hessian(lambda x: (x[0] * x[1]) ** 2 + numpy.sin(x[2]) * x[0], sparse=True)
    x = numpy.array([0.5, -1.5, 0.25])
    m = h(x)
    dense = vantu.hessian(lambda x: (x[0] * x[1]) ** 2 + numpy.sin(x[2]) * x[0])(x)
    full = m.tocsr(symmetric=True)
    assert isinstance(full, sparse.csr_matrix) and isinstance(m.tocsc(symmetric=True), sparse.csc_matrix)
    numpy.testing.assert_array_equal(full.toarray(), dense)
    numpy.testing.assert_array_equal(m.tocsc().toarray(), numpy.tril(dense))


N = 40


def brusselator_rhs(u, v):
    # A stiff 1-D reaction-diffusion system on N points, fixed ends.
    a, b, alpha = 1.0, 3.0, 0.02 * (N + 1) ** 2
    def lap(w, end):
        padded = numpy.concatenate([[end], w, [end]])
        return padded[:-2] - 2.0 * w + padded[2:]

    du = a + u * u * v - (b + 1.0) * u + alpha * lap(u, 1.0)
    dv = b * u - u * u * v + alpha * lap(v, 3.0)
    return du, dv


def rhs_numpy(t, y):
    du, dv = brusselator_rhs(y[:N], y[N:])
    return numpy.concatenate([du, dv])


def test_solve_ivp_bdf_with_a_sparse_jacobian():
    def rhs_traced(y):
        du, dv = brusselator_rhs(y[:N], y[N:])
        return numpy.concatenate([du, dv])

    jac = vantu.jacobian(rhs_traced, sparse=True)
    xs = numpy.arange(1, N + 1) / (N + 1)
    y0 = numpy.concatenate([1.0 + numpy.sin(2 * numpy.pi * xs), numpy.full(N, 3.0)])
    calls = {"exact": 0, "fd": 0}

    def counted(name):
        def rhs(t, y):
            # Finite differences evaluate columns at once: count each column.
            calls[name] += 1 if y.ndim == 1 else y.shape[1]
            return rhs_numpy(t, y) if y.ndim == 1 else numpy.column_stack([rhs_numpy(t, c) for c in y.T])

        return rhs

    exact = integrate.solve_ivp(counted("exact"), (0, 10), y0, method="BDF", jac=lambda t, y: jac(y).tocsc(),
                                rtol=1e-8, atol=1e-10)
    fd = integrate.solve_ivp(counted("fd"), (0, 10), y0, method="BDF", jac_sparsity=jac(y0).tocsc() != 0,
                             rtol=1e-8, atol=1e-10)
    assert exact.success and fd.success
    numpy.testing.assert_allclose(exact.y[:, -1], fd.y[:, -1], rtol=1e-5, atol=1e-7)
    assert calls["exact"] < calls["fd"]


def test_least_squares_with_a_sparse_jacobian():
    t = numpy.linspace(0.0, 3.0, 30)
    data = 2.0 * numpy.exp(-1.3 * t) + 0.5

    def residual(p):
        return p[0] * numpy.exp(-p[1] * t) + p[2] - data

    jac = vantu.jacobian(residual, sparse=True)
    p0 = numpy.array([1.0, 1.0, 0.0])
    with_jac = optimize.least_squares(residual, p0, jac=lambda p: jac(p).tocsr(), tr_solver="lsmr")
    fd = optimize.least_squares(residual, p0, tr_solver="lsmr")
    numpy.testing.assert_allclose(with_jac.x, [2.0, 1.3, 0.5], rtol=1e-7)
    numpy.testing.assert_allclose(with_jac.x, fd.x, rtol=1e-6)
    assert with_jac.nfev + 0 <= fd.nfev and with_jac.njev > 0


def test_trust_constr_with_the_sparse_hessian():
    def rosen(x):
        return (100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1.0 - x[:-1]) ** 2).sum()

    grad = vantu.grad(rosen)
    hess = vantu.hessian(rosen, sparse=True)
    x0 = numpy.full(8, -0.5)
    exact = optimize.minimize(rosen, x0, method="trust-constr", jac=grad,
                              hess=lambda x: hess(x).tocsr(symmetric=True), options={"gtol": 1e-10})
    fd = optimize.minimize(rosen, x0, method="trust-constr", jac="2-point", hess=optimize.BFGS(),
                           options={"gtol": 1e-10})
    numpy.testing.assert_allclose(exact.x, numpy.ones(8), atol=1e-6)
    numpy.testing.assert_allclose(exact.x, fd.x, atol=1e-4)
    assert exact.nfev < fd.nfev
