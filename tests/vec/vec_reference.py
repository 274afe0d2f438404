"""Numpy reference of the index's float32 arithmetic, summed in the same order."""

import numpy as np


def np_normalize(X):
    """Row-wise L2 normalisation in the index's order: squares summed column by column in
    float32 from -0.0, then a true division by the float32 square root."""
    X = np.atleast_2d(np.asarray(X, dtype=np.float32))
    acc = np.full(X.shape[0], -0.0, dtype=np.float32)
    for j in range(X.shape[1]):
        acc = acc + X[:, j] * X[:, j]
    out = np.zeros_like(X)
    live = acc > 0
    out[live] = X[live] / np.sqrt(acc[live])[:, None]
    return out


def np_distances(Xn, qn):
    """1 - dot per row, the products added column by column in float32 from -0.0."""
    acc = np.full(Xn.shape[0], -0.0, dtype=np.float32)
    for j in range(Xn.shape[1]):
        acc = acc + Xn[:, j] * qn[j]
    return np.float32(1) - acc


def np_knn(X, labels, q, k, deleted=()):
    """Reference answer: a stable sort of the live slots by distance, first k."""
    Xn = np_normalize(X)
    qn = np_normalize(q)[0]
    d = np_distances(Xn, qn)
    gone = set(deleted)
    live = np.array([lab not in gone for lab in labels], dtype=bool)
    slots = np.flatnonzero(live)
    order = slots[np.argsort(d[slots], kind="stable")][:k]
    return np.asarray(labels, dtype=np.int64)[order], d[order]


def bits(a):
    return np.asarray(a, dtype=np.float32).view(np.uint32)
