"""Module-level traced functions for the pickling tests: importable by name
in a worker process, with a count of the traces each process made."""

import numpy

import vantu

TRACES = []


def model(x):
    TRACES.append("model")
    return numpy.sin(x) * x[::-1] + x.sum()


def energy(x):
    TRACES.append("energy")
    return (x**2).sum() + numpy.cos(x[0]) * x[-1]


@vantu.jit
def jitted(x, y):
    TRACES.append("jitted")
    return x * y + numpy.exp(-x)


@vantu.jit
def tree_result(params):
    TRACES.append("tree_result")
    return {"sum": params["a"] + params["b"], "prod": params["a"] * params["b"]}


def tree_energy(params):
    TRACES.append("tree_energy")
    return (params["a"] * params["b"]).sum() + numpy.sin(params["a"]).sum()


def power_sum(x, n):
    TRACES.append("power_sum")
    return (x**n).sum()


energy_grad = vantu.grad(energy)

