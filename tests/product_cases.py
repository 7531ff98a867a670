"""Builders of argument sets for the bad-input tables of the product tests."""

import numpy as np


def with_changes(maker, **changes):
    def make():
        a = maker()
        for key, value in changes.items():
            a[key] = value(a[key]) if callable(value) else value
        return a
    return make


def poke(index, value):
    def change(x):
        x = x.copy()
        x[index] = value
        return x
    return change


def sharing(maker, out, inp):
    """Arguments of `maker` whose `out` overlaps `inp` by one element, both with their values."""
    def make():
        a = maker()
        o, i = a[out], a[inp]
        raw = np.zeros(o.nbytes + i.nbytes - 4, np.uint8)
        a[out] = raw[:o.nbytes].view(o.dtype).reshape(o.shape)
        a[out][...] = o
        a[inp] = raw[o.nbytes - 4:].view(i.dtype).reshape(i.shape)
        a[inp][...] = i
        return a
    return make
